#include "common/program_start.h"

namespace common {

void limit_library_search() {}

}  // namespace common
