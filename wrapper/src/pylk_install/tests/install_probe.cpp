// Unpacks the linked payload as this process's user would: prints the path, or "none".
#include "common/path_text.h"
#include "pylk_install/pylk_install.h"

#include <iostream>

int main() {
    auto path = nimbra::pylk_install::install_pylk_binary();
    std::cout << (path ? common::path_to_utf8(*path) : std::string("none")) << std::endl;
    return path ? 0 : 1;
}
