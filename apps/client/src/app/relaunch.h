// Ending this window application and starting Nimbra-Support again: as it is, or with the
// administrator's rights. On success the application's exit is under way; on failure the
// window stays and the error text goes to the page.
#pragma once

#include "app/commands.h"
#include "common/result.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace nimbra::app {

// Stops the local session (hand-over; none in control mode), starts the program again
// without arguments, then asks for the exit. When the start fails, a session that was
// running is started again with the settings it had.
boost::asio::awaitable<common::Result<void>> relaunch_app(std::shared_ptr<CommandContext> context);

// Starts the elevated copy first (on the blocking pool: the system asks the user), and
// only when that was accepted stops the session (hand-over) and asks for the exit.
boost::asio::awaitable<common::Result<void>> relaunch_as_admin(std::shared_ptr<CommandContext> context);

}  // namespace nimbra::app
