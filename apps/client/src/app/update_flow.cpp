#include "app/update_flow.h"

#include "controller/session.h"

#include <exception>
#include <string>

namespace nimbra::app {

std::shared_ptr<common::BlockingPool> update_pool() {
    static auto* pool = new std::shared_ptr<common::BlockingPool>(std::make_shared<common::BlockingPool>(1));
    return *pool;
}

common::Error internal_update_error(std::string_view what) {
    return common::make_error("Interner Update-Fehler: " + std::string(what));
}

boost::asio::awaitable<common::Result<void>> guarded_update_task(
    std::function<boost::asio::awaitable<common::Result<void>>()> start) {
    auto guarded = guarded_update_step<void>(std::move(start));
    auto done = co_await std::move(guarded);
    co_return done;
}

bool session_under_way(const controller::SessionSnapshot& snapshot) {
    using controller::SessionPhase;
    switch (snapshot.phase) {
        case SessionPhase::starting_pylk:
        case SessionPhase::connecting:
        case SessionPhase::connected:
        case SessionPhase::reconnecting:
            return true;
        default:
            return false;
    }
}

boost::asio::awaitable<void> start_session_again(controller::SessionController sessions,
                                                 controller::SessionSnapshot taken,
                                                 std::optional<std::filesystem::path> pylk_bin) {
    auto start =
        controller::start_session(std::move(sessions), controller::start_options_from(taken, std::move(pylk_bin)));
    auto started = co_await std::move(start);
    (void)started;
}

}  // namespace nimbra::app
