// The program's command-line arguments as UTF-8, without the program's own name. On Windows
// they come from the UTF-16 command line: argv holds them in the code page, which cannot
// carry every name.
#pragma once

#include <string>
#include <vector>

namespace common {

std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace common
