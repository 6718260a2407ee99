// The operations this build has. The service, the window and the update clean-up are
// added here as they are built; until then their modes say so and fail.
#include "app/launch.h"

#include "config/config.h"
#include "device/device.h"

namespace nimbra::app {

Operations built_operations(std::vector<std::string> arguments) {
    Operations operations;
    operations.arguments = [arguments = std::move(arguments)] { return arguments; };
    operations.set_device_id_override = [](std::string_view id) { device::set_device_id_override(id); };
    operations.load_user_config = [] { return config::load_user_config(); };
    return operations;
}

}  // namespace nimbra::app
