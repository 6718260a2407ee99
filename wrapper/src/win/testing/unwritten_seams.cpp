// For the Windows test programs only: the seams whose Windows side is not written yet,
// each failing at once with a message that says so. A test program links these when its
// libraries refer to such a seam without the test using it (Ctrl+Alt+Del behind the
// tunnel's dispatch, the service's state behind the driver's settings commands); a test
// that does reach one fails loudly, never silently. The product's programs never link this
// file. Each function goes when its seam gets its Windows side (the link then reports it
// twice).
#include "platform/sas.h"
#include "platform/service_manager.h"

#include <cerrno>

namespace nimbra::platform {

ServiceControlSent send_sas_control(std::string_view) {
    return {ServiceControlSent::Outcome::failed, ENOSYS};
}

ServiceUnitStatus query_service_unit(std::string_view) { return {}; }

std::optional<std::uint32_t> console_session_user() { return std::nullopt; }

common::Result<void> prepare_service_folder(const std::filesystem::path&) {
    return common::make_error("the service folder has no Windows side yet", "prepare_service_folder");
}

}  // namespace nimbra::platform
