// Nimbra-Support: the window application, the service, its worker and the one-shot
// service commands, chosen by the command line.
#include "app/launch.h"
#include "common/arguments.h"

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Before anything loads a library: only the system's folder is searched for one named
    // without its path, never the folder the program was started from (often Downloads,
    // where anyone's file may lie beside it) nor the current one. The libraries outside the
    // system's known ones are imported to load on first use, which is after this.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
    // The program's name first, as the command line's readers expect; the rest as UTF-8
    // (on Windows from the UTF-16 command line, where argv holds the code page's text).
    std::vector<std::string> arguments{argc > 0 && argv[0] ? argv[0] : "Nimbra-Support"};
    for (auto& argument : common::program_arguments(argc, argv)) arguments.push_back(std::move(argument));
    return nimbra::app::run_main(nimbra::app::built_operations(std::move(arguments)));
}
