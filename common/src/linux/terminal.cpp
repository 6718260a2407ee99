#include "terminal.h"

namespace common::terminal {

bool prepare_colours(bool) { return true; }

}  // namespace common::terminal
