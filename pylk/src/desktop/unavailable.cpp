// This build has no cursor and clipboard services yet. Every entry point says so
// instead of pretending: start-up logs it and serves on; viewers' clipboard is dropped.
#include "common/log.h"
#include "desktop/services.h"

namespace pylk {
namespace {
constexpr const char* not_built = "not available on this build";
}

common::Result<ClipboardHandle> start_desktop_watchers(const std::optional<std::string>&, std::shared_ptr<Hub>, bool,
                                                       bool) {
    return common::make_error(std::string("the cursor and clipboard service is ") + not_built);
}

void set_clipboard(const ClipboardHandle&, ClipboardData) {
    common::log::get("pylk")->debug("a viewer's clipboard is dropped: the clipboard service is {}", not_built);
}

}  // namespace pylk
