// What a program does first thing in main, before anything loads a library.
#pragma once

namespace common {

// On Windows: a library named without its path is looked for in the system's folder only,
// never in the folder the program was started from (often Downloads, where anyone's file
// may lie beside it) nor in the current one. The libraries outside the system's known ones
// are imported to load on first use, which is after this. Elsewhere nothing to do: the
// loader does not search the program's folder.
void limit_library_search();

}  // namespace common
