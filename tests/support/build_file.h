#pragma once

namespace test_support {

// The absolute path of a file of this build (a program, a generated key), given relative to
// the build folder; a file of the source tree is reached through "../". Tests name such files
// through macros that CMake's test_build_files() defines as a call of this function: a path
// compiled in would name the clone's own folder, and a clone elsewhere would then compile
// every file of the test again instead of taking it from ccache.
//
// The text stays valid for the life of the program.
const char* build_file(const char* relative);

}  // namespace test_support
