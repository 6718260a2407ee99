// The operations of the Windows build: every launch mode but the window, whose shell is not
// built for Windows yet (that mode ends with "the window application is not part of this
// build").
#include "app/launch.h"

namespace nimbra::app {

Operations built_operations(std::vector<std::string> arguments) { return service_operations(std::move(arguments)); }

}  // namespace nimbra::app
