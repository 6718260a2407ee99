// Nimbra-Support: the window application, the service, its worker and the one-shot
// service commands, chosen by the command line.
#include "app/launch.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return nimbra::app::run_main(nimbra::app::built_operations(std::move(arguments)));
}
