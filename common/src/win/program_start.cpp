#include "common/program_start.h"

#include <windows.h>

namespace common {

void limit_library_search() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace common
