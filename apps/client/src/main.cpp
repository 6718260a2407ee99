// Nimbra-Support: the window application, the service, its worker and the one-shot
// service commands, chosen by the command line.
#include "app/launch.h"
#include "common/arguments.h"
#include "common/program_start.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    common::limit_library_search();
    // The program's name first, as the command line's readers expect; the rest as UTF-8
    // (on Windows from the UTF-16 command line, where argv holds the code page's text).
    std::vector<std::string> arguments{argc > 0 && argv[0] ? argv[0] : "Nimbra-Support"};
    for (auto& argument : common::program_arguments(argc, argv)) arguments.push_back(std::move(argument));
    return nimbra::app::run_main(nimbra::app::built_operations(std::move(arguments)));
}
