#include "service_ipc/server.h"

#include "async/use_tuple.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/loopback_peer.h"
#include "platform/service_manager.h"
#include "service_ipc/dispatch.h"
#include "service_ipc/envelope.h"
#include "service_ipc/messages.h"
#include "win_service/service_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace nimbra::service_ipc {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using async::use_tuple;
// Before the next accept after one that failed and freed nothing.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// An accepted connection and the account that owns its peer's socket ("" when the system
// could not tell). Its socket is used on the connection's own strand only, also when the
// listener closes it to make room.
struct WaitingConnection {
    WaitingConnection(tcp::socket s, std::string peer_account)
        : socket(std::move(s)), account(std::move(peer_account)) {}
    tcp::socket socket;
    const std::string account;
};

// The open connections per peer account, and those whose request line has not come yet,
// oldest first. When room must be made, a waiting connection of the account that has the
// most of them goes: a flood from one account loses its own connections, never the
// window's few.
class ConnectionTable {
public:
    std::uint64_t enter(std::shared_ptr<WaitingConnection> connection) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        ++open_[connection->account];
        ++waiting_per_account_[connection->account];
        waiting_.emplace(id, std::move(connection));
        return id;
    }
    // Whether the connection was still waiting, that is, not closed to make room; either way
    // it no longer is.
    bool leave(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = waiting_.find(id);
        if (found == waiting_.end()) return false;
        forget_waiting(found);
        return true;
    }
    // The connection's handler has ended.
    void end(const std::string& account) {
        std::lock_guard lock(mutex_);
        if (auto found = open_.find(account); found != open_.end() && --found->second == 0) open_.erase(found);
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    std::size_t open_of(const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto found = open_.find(account);
        return found == open_.end() ? 0 : found->second;
    }
    // The oldest waiting connection of `account`, taken off the list; none when it has none.
    std::shared_ptr<WaitingConnection> take_oldest_of(const std::string& account) {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (it->second->account == account) return take(it);
        return nullptr;
    }
    // The oldest waiting connection of the account with the most waiting ones.
    std::shared_ptr<WaitingConnection> take_to_make_room() {
        std::lock_guard lock(mutex_);
        const std::string* crowded = nullptr;
        std::size_t most = 0;
        for (const auto& [account, count] : waiting_per_account_) {
            if (count > most) {
                most = count;
                crowded = &account;
            }
        }
        if (!crowded) return nullptr;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (it->second->account == *crowded) return take(it);
        return nullptr;
    }

private:
    using Waiting = std::map<std::uint64_t, std::shared_ptr<WaitingConnection>>;
    std::shared_ptr<WaitingConnection> take(Waiting::iterator it) {
        auto connection = it->second;
        forget_waiting(it);
        return connection;
    }
    void forget_waiting(Waiting::iterator it) {
        auto count = waiting_per_account_.find(it->second->account);
        if (count != waiting_per_account_.end() && --count->second == 0) waiting_per_account_.erase(count);
        waiting_.erase(it);
    }

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    Waiting waiting_;
    std::map<std::string, std::size_t> waiting_per_account_;
    std::map<std::string, std::size_t> open_;
};

asio::awaitable<void> close_on_its_strand(std::shared_ptr<WaitingConnection> connection) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    co_return;
}

// Closes the connection on its own strand and returns once its descriptor is free; false for
// none.
asio::awaitable<bool> close_waiting(std::shared_ptr<WaitingConnection> connection) {
    if (!connection) co_return false;
    auto strand = connection->socket.get_executor();
    co_await asio::co_spawn(strand, close_on_its_strand(std::move(connection)), asio::use_awaitable);
    co_return true;
}

// Closes the connection on its own strand soon, without waiting for it: the listener goes on
// accepting meanwhile. False for none.
bool close_soon(std::shared_ptr<WaitingConnection> connection) {
    if (!connection) return false;
    auto strand = connection->socket.get_executor();
    asio::co_spawn(strand, close_on_its_strand(std::move(connection)), asio::detached);
    return true;
}

// The account behind a freshly accepted loopback connection, "" when the system cannot say.
template <class Socket>
std::string peer_account(const Socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_v4()) return {};
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return {};
    const platform::Ipv4Endpoint theirs{peer.address().to_v4().to_bytes(), peer.port()};
    const platform::Ipv4Endpoint ours{local.address().to_v4().to_bytes(), local.port()};
    return platform::loopback_peer_account(theirs, ours).value_or(std::string());
}

bool short_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// One request line: the bytes up to and including the first line feed, or all bytes up to
// the end of the stream. None when nothing arrived, the read failed, or the line is longer
// than the limit, which is known after at most one byte beyond it.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket& socket) {
    constexpr std::size_t cap = max_request_line + 1;
    std::vector<char> buffer;
    for (;;) {
        if (buffer.size() == cap) co_return std::nullopt;
        if (buffer.size() == buffer.capacity())
            buffer.reserve(std::min(cap, std::max<std::size_t>(2 * buffer.capacity(), 4096)));
        const std::size_t old = buffer.size();
        buffer.resize(buffer.capacity());
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buffer.data() + old, buffer.size() - old), use_tuple);
        buffer.resize(old + n);
        auto feed = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(old), buffer.end(), '\n');
        if (feed != buffer.end()) {
            const auto length = static_cast<std::size_t>(feed - buffer.begin()) + 1;
            if (length > max_request_line) co_return std::nullopt;
            co_return std::string(buffer.data(), length);
        }
        if (ec == asio::error::eof) {
            if (buffer.empty() || buffer.size() > max_request_line) co_return std::nullopt;
            co_return std::string(buffer.data(), buffer.size());
        }
        if (ec) co_return std::nullopt;
    }
}

asio::awaitable<std::optional<std::string>> read_request_line_in_time(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), request_line_time);
    auto which = co_await (read_request_line(socket) || deadline.async_wait(use_tuple));
    if (which.index() != 0) co_return std::nullopt;  // "IPC read timeout"
    co_return std::move(std::get<0>(which));
}

// Writes all of `bytes` unless the peer has not taken them within the time for an answer.
asio::awaitable<void> write_in_time(tcp::socket& socket, const std::string& bytes) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), reply_write_time);
    co_await (asio::async_write(socket, asio::buffer(bytes), use_tuple) || deadline.async_wait(use_tuple));
}

// Counts the connection as its account's until the handler ends, however it ends.
class OpenConnection {
public:
    OpenConnection(std::shared_ptr<ConnectionTable> table, std::string account)
        : table_(std::move(table)), account_(std::move(account)) {}
    ~OpenConnection() { table_->end(account_); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    std::shared_ptr<ConnectionTable> table_;
    std::string account_;
};

// One connection: its request line, then, once it has left the waiting list, the answer.
// Nothing here is logged: the line holds the token.
asio::awaitable<void> handle_ipc_connection(std::shared_ptr<WaitingConnection> connection, std::uint64_t id,
                                            std::shared_ptr<ConnectionTable> table, std::string token,
                                            SessionController controller,
                                            std::optional<std::filesystem::path> pylk_bin) {
    const OpenConnection counted(table, connection->account);
    tcp::socket& socket = connection->socket;
    auto line = co_await read_request_line_in_time(socket);
    // Closed to make room for a newer connection: nothing more to do.
    if (!table->leave(id)) co_return;
    boost::system::error_code ignored;
    if (!line || !common::is_valid_utf8(*line)) {
        socket.close(ignored);
        co_return;
    }

    IpcReply reply = error_reply("Unauthorized");
    {
        auto request = read_ipc_request(*line);
        line.reset();  // the request is not held while its answer waits for the reader
        if (!request) {
            reply = error_reply("Invalid request: " + request.error());
        } else if (token_matches(request->token, token)) {
            auto carried = run_ipc_command(std::move(request->command), std::move(controller), std::move(pylk_bin));
            reply = co_await std::move(carried);
        }
    }

    std::string out;
    write_ipc_reply(reply, out);
    out += '\n';
    co_await write_in_time(socket, out);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

IpcServerGuard::IpcServerGuard(std::filesystem::path endpoint_path, std::uint16_t port, async::TaskHandle listener)
    : endpoint_path_(std::move(endpoint_path)), port_(port), listener_(std::move(listener)), open_(true) {}

IpcServerGuard::IpcServerGuard(IpcServerGuard&& other) noexcept
    : endpoint_path_(std::move(other.endpoint_path_)),
      port_(other.port_),
      listener_(std::move(other.listener_)),
      open_(std::exchange(other.open_, false)) {}

IpcServerGuard& IpcServerGuard::operator=(IpcServerGuard&& other) noexcept {
    if (this != &other) {
        close_ipc_endpoint(*this);
        endpoint_path_ = std::move(other.endpoint_path_);
        port_ = other.port_;
        listener_ = std::move(other.listener_);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

IpcServerGuard::~IpcServerGuard() { close_ipc_endpoint(*this); }

void close_ipc_endpoint(IpcServerGuard& guard) {
    if (!std::exchange(guard.open_, false)) return;
    guard.listener_.abort();
    std::error_code ignored;
    std::filesystem::remove(guard.endpoint_path_, ignored);
}

IpcServerSettings default_ipc_server_settings() {
    return IpcServerSettings{win_service::ipc_endpoint_path(), platform::console_session_user()};
}

Result<IpcServerGuard> start_ipc_server(const asio::any_io_executor& executor, SessionController controller,
                                        std::optional<std::filesystem::path> pylk_bin, IpcServerSettings settings) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (listener.open(loopback.protocol(), ec); !ec) listener.bind(loopback, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::make_error("failed binding local service IPC port", ec.message());
    const auto local = listener.local_endpoint(ec);
    if (ec) return common::make_error(ec.message());

    std::string token = common::random_hex(32);

    if (auto folder = platform::prepare_service_folder(settings.endpoint_path.parent_path()); !folder)
        return common::make_error(folder.error(), folder.cause());

    IpcEndpointInfo info{local.port(), token};
    if (auto written = platform::write_service_file(settings.endpoint_path, write_endpoint_info(info), settings.reader);
        !written)
        return common::make_error(written.error(), written.cause());

    auto task = async::TaskHandle::spawn(
        executor, run_ipc_listener(std::move(listener), std::move(token), std::move(controller), std::move(pylk_bin)));
    return IpcServerGuard(std::move(settings.endpoint_path), local.port(), std::move(task));
}

asio::awaitable<void> run_ipc_listener(tcp::acceptor listener, std::string token, SessionController controller,
                                       std::optional<std::filesystem::path> pylk_bin) {
    // Each connection runs on a strand of its own beside the others, not on the listener's.
    auto executor = listener.get_executor();
    auto table = std::make_shared<ConnectionTable>();
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(executor), use_tuple);
        if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
            // The listener outlives every shortage: a flood of connections that holds the
            // process's descriptors gives up one of its waiting ones, and the window's next
            // connection, still in the backlog, takes its place.
            if (short_of_descriptors(ec) && co_await close_waiting(table->take_to_make_room())) continue;
            asio::steady_timer pause(co_await asio::this_coro::executor, accept_retry_pause);
            if (auto [paused] = co_await pause.async_wait(use_tuple); paused == asio::error::operation_aborted)
                co_return;
            continue;
        }
        std::string account = peer_account(socket);
        if (table->open_of(account) >= max_connections_per_account) {
            // The account's own oldest waiting connection makes way; when all of its
            // connections are past their line, the new one does.
            if (!close_soon(table->take_oldest_of(account))) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
        }
        if (table->waiting() >= max_waiting_connections) close_soon(table->take_to_make_room());
        auto connection = std::make_shared<WaitingConnection>(std::move(socket), std::move(account));
        const std::uint64_t id = table->enter(connection);
        auto strand = connection->socket.get_executor();
        asio::co_spawn(strand, handle_ipc_connection(std::move(connection), id, table, token, controller, pylk_bin),
                       asio::detached);
    }
}

}  // namespace nimbra::service_ipc
