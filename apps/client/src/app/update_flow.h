// What the window's and the service's update flows share: their blocking pool, the failed
// task's text, and bringing a session back after a failed replacement.
#pragma once

#include "common/blocking.h"
#include "common/result.h"
#include "controller/controller.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbra::app {

// The updates' own pool: one replacement at a time is all there is. Never destroyed, so an
// ending process does not wait for it.
std::shared_ptr<common::BlockingPool> update_pool();

// "Interner Update-Fehler: " and a failed task's text.
common::Error internal_update_error(std::string_view what);

// Awaits the task `start` gives; a throw, there or while awaiting, is the failure
// "Interner Update-Fehler: " with its text.
template <class T>
boost::asio::awaitable<common::Result<T>> guarded_update_step(
    std::function<boost::asio::awaitable<common::Result<T>>()> start) {
    std::string failure;
    try {
        auto task = start();
        auto done = co_await std::move(task);
        co_return done;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unbekannter Fehler";
    }
    co_return internal_update_error(failure);
}
boost::asio::awaitable<common::Result<void>> guarded_update_task(
    std::function<boost::asio::awaitable<common::Result<void>>()> start);

// Whether the snapshot shows a session that runs or is on its way. Only such a session is
// brought back after a failed replacement: one the user had not started stays off.
bool session_under_way(const controller::SessionSnapshot& snapshot);

// Starts the session again with the relay URL and the flags `taken` held and the file
// transfers "upload,download"; its outcome reports itself through the controller.
boost::asio::awaitable<void> start_session_again(controller::SessionController sessions,
                                                 controller::SessionSnapshot taken,
                                                 std::optional<std::filesystem::path> pylk_bin);

}  // namespace nimbra::app
