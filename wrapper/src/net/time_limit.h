// Time limits on network steps. The waiting goes through a `SleepFor` so that tests can run
// the limits on the manual clock instead of sleeping through them.
#pragma once

#include "async/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nimbra::net {

namespace detail {
inline boost::asio::awaitable<void> time_up(const async::SleepFor& sleep, std::chrono::milliseconds limit,
                                            std::function<void()> on_time_up,
                                            std::shared_ptr<std::atomic<bool>> expired) {
    co_await sleep(limit);
    // Whatever the step waits on is closed here, so the step ends even where its operation
    // does not take cancellation; the step may then finish first, with that closing's error.
    expired->store(true);
    on_time_up();
}
}  // namespace detail

// The step's result, or none when `limit` passed first; `on_time_up` then runs before the
// step is cancelled (it closes the connection the step works on).
template <class T>
boost::asio::awaitable<std::optional<T>> within(const async::SleepFor& sleep, std::chrono::milliseconds limit,
                                                boost::asio::awaitable<T> step, std::function<void()> on_time_up) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto limit_branch = detail::time_up(sleep, limit, std::move(on_time_up), expired);
    auto race = std::move(step) || std::move(limit_branch);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0 && !expired->load()) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

}  // namespace nimbra::net
