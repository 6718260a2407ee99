#include "pylk_proc/local_server.h"

#include "async/use_tuple.h"
#include "common/log.h"
#include "common/path_text.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/child_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>

namespace nimbra::pylk_proc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using async::use_tuple;

std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::pylk_proc"); }

std::atomic<std::uint64_t> next_server_id{1};

// How the watcher tells a start that still waits for readiness that the child has ended.
// Not a channel: Boost's channels of this release turn a buffered channel into a blocking
// one once a waiting receive is cancelled (as a race with a timer does), so the watcher's
// send would wait for a receiver that has already given up.
class StartupExit {
public:
    void set(LocalServerExit exit) {
        std::lock_guard lock(mutex_);
        exit_ = std::move(exit);
    }
    std::optional<LocalServerExit> get() const {
        std::lock_guard lock(mutex_);
        return exit_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<LocalServerExit> exit_;
};

#if defined(_WIN32)
constexpr const char* target_triple = "x86_64-pc-windows-msvc";
constexpr const char* executable_suffix = ".exe";
#elif defined(__x86_64__)
constexpr const char* target_triple = "x86_64-unknown-linux-gnu";
constexpr const char* executable_suffix = "";
#elif defined(__aarch64__)
constexpr const char* target_triple = "aarch64-unknown-linux-gnu";
constexpr const char* executable_suffix = "";
#else
constexpr const char* target_triple = "unknown-linux-gnu";
constexpr const char* executable_suffix = "";
#endif

asio::awaitable<void> read_server_stderr(std::shared_ptr<platform::ChildProcess> child,
                                         std::shared_ptr<StderrRing> ring, std::shared_ptr<SignalChannel> done) {
    LineSplitter splitter(*ring);
    std::array<char, 8192> buffer;
    for (;;) {
        std::size_t n = co_await child->read_error_output(buffer);
        if (n == 0) break;
        splitter.feed(std::string_view(buffer.data(), n));
    }
    splitter.finish();
    done->close();
}

asio::awaitable<void> watch_local_server(std::shared_ptr<platform::ChildProcess> child, std::uint16_t port,
                                         std::shared_ptr<StderrRing> ring, std::shared_ptr<SignalChannel> reader_done,
                                         std::shared_ptr<ExitChannel> exit_tx, std::shared_ptr<SignalChannel> kill_rx,
                                         std::shared_ptr<SignalChannel> confirm_tx,
                                         std::shared_ptr<StartupExit> startup, std::uint64_t server_id) {
    auto executor = co_await asio::this_coro::executor;
    auto first = co_await (child->wait_until_ended() || kill_rx->async_receive(use_tuple));
    if (first.index() == 1) {
        log()->info("stopping local pylk child process port={}", port);
        child->request_stop();
        while (!co_await child->wait_until_ended()) {
            // Only a failing wait gets here; give the kill some room rather than spinning.
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
        }
        child->reap();
    } else {
        std::optional<int> code = child->reap();
        // The reader sees the end of the stream once the group is gone; its last lines
        // belong in the notice, but a stuck pipe must not hold the notice back for long.
        asio::steady_timer bound(executor, std::chrono::seconds(1));
        co_await (reader_done->async_receive(use_tuple) || bound.async_wait(use_tuple));
        LocalServerExit notice{ring->tail(), code ? std::optional<std::int32_t>(*code) : std::nullopt, server_id};
        startup->set(notice);
        if (exit_tx) co_await exit_tx->async_send(error_code{}, notice, use_tuple);
    }
    // Room for the one confirmation, or a stop that waits for it: a send never needs to wait,
    // and one that cannot be placed has nobody left to read it.
    confirm_tx->try_send(error_code{});
    confirm_tx->close();
}

// One probe, bounded by the deadline so that a server that accepts and never answers
// cannot hold the start beyond it. Runs on its own strand: the stream's expiry handler
// and the operation it cancels must not run at once.
asio::awaitable<bool> probe_ready(std::uint16_t port, Clock::time_point deadline) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    auto [connect_error] =
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    if (connect_error) co_return false;
    http::request<http::empty_body> request{http::verb::get, "/healthz", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_error) co_return false;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (read_error) co_return false;
    unsigned status = parser.get().result_int();
    co_return status >= 200 && status <= 299;
}

asio::awaitable<common::Result<void>> wait_until_ready(const platform::ChildProcess& child, std::uint16_t port,
                                                       std::shared_ptr<const StartupExit> startup,
                                                       std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto exit = startup->get()) co_return common::make_error(early_exit_message(*exit));
        // The port was free for a moment before the child bound it: while the child itself
        // holds the listener nobody else can, so only then does an answer come from it.
        bool ready =
            child.listens_on(port) &&
            co_await asio::co_spawn(asio::make_strand(executor), probe_ready(port, deadline), asio::use_awaitable);
        if (ready) {
            log()->info("local pylk is ready port={}", port);
            co_return common::Result<void>{};
        }
        if (Clock::now() >= deadline)
            co_return common::make_error(
                fmt::format("Zeitüberschreitung beim Start von pylk (127.0.0.1:{}, {}s)", port,
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
    }
}

std::string code_text(const std::optional<std::int32_t>& code, const char* unknown) {
    return code ? std::to_string(*code) : std::string(unknown);
}

}  // namespace

std::string_view quality_word(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::sharp:
            return "sharp";
        case QualityPreset::balanced:
            return "balanced";
        case QualityPreset::low_bandwidth:
            return "low_bandwidth";
    }
    return "balanced";
}

void quality_args(QualityPreset preset, std::vector<std::string>& args) {
    switch (preset) {
        case QualityPreset::sharp:
            args.insert(args.end(), {"--crf=18", "--paintover-crf=8", "--framerate=60", "--max-kbps=40000"});
            break;
        case QualityPreset::balanced:
            args.insert(args.end(), {"--crf=20", "--paintover-crf=12", "--framerate=60", "--max-kbps=25000"});
            break;
        case QualityPreset::low_bandwidth:
            args.insert(args.end(), {"--crf=26", "--paintover-crf=18", "--framerate=30", "--max-kbps=8000"});
            break;
    }
}

std::vector<std::string> server_args(const LocalServerOptions& options, std::uint16_t port) {
    std::vector<std::string> args = {
        "--addr=127.0.0.1",
        fmt::format("--port={}", port),
        "--enable-basic-auth=true",
        "--title=Pylk Remote Support",
        fmt::format("--audio-enabled={}", options.audio_enabled ? "true" : "false"),
        "--file-transfers=" + options.file_transfers,
    };
    if (options.read_only) args.push_back("--read-only");
    args.push_back(fmt::format("--display={}", options.display_index));
    quality_args(options.quality, args);
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    return args;
}

common::Result<std::filesystem::path> locate_server_binary(const std::optional<std::filesystem::path>& explicit_path) {
    return locate_server_binary(explicit_path, platform::current_executable());
}

// Only the explicit path and our own folder: never the working folder or the program
// search, since this process may run as root and hands the child its password.
common::Result<std::filesystem::path> locate_server_binary(const std::optional<std::filesystem::path>& explicit_path,
                                                           const std::optional<std::filesystem::path>& own_executable) {
    std::error_code ec;
    if (explicit_path) {
        if (std::filesystem::is_regular_file(*explicit_path, ec)) return *explicit_path;
        return common::make_error(
            fmt::format("specified --pylk-bin does not exist: {}", common::path_to_utf8(*explicit_path)));
    }
    const std::string plain = std::string("pylk") + executable_suffix;
    const std::string side_by_side = std::string("pylk-") + target_triple + executable_suffix;
    std::string where = "no readable executable path";
    if (own_executable && own_executable->has_parent_path()) {
        auto folder = own_executable->parent_path();
        const auto plain_name = common::path_from_utf8(plain);
        const auto paired_name = common::path_from_utf8(side_by_side);
        for (const auto& candidate : {folder / plain_name, folder / paired_name, folder / "binaries" / paired_name})
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        where = common::path_to_utf8(folder);
    }
    return common::make_error("failed to spawn pylk binary at " + plain, fmt::format("no pylk beside {}", where));
}

common::Result<std::uint16_t> reserve_loopback_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return common::make_error("failed to reserve ephemeral loopback port", ec.message());
    auto endpoint = acceptor.local_endpoint(ec);
    if (ec) return common::make_error(ec.message());
    return endpoint.port();
}

asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                std::shared_ptr<ExitChannel> exit_tx) {
    co_return co_await start_local_server(options, std::move(exit_tx), std::chrono::milliseconds(readiness_timeout));
}

asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                std::shared_ptr<ExitChannel> exit_tx,
                                                                std::chrono::milliseconds deadline) {
    co_return co_await start_local_server(options, std::move(exit_tx), deadline, PortPicker());
}

namespace {

struct Attempt {
    common::Result<LocalServer> outcome;
    bool port_lost = false;  // pylk ended at its start for want of its port
};

asio::awaitable<Attempt> start_on_port(const LocalServerOptions& options, const std::filesystem::path& bin,
                                       std::uint16_t port, std::shared_ptr<ExitChannel> exit_tx,
                                       std::chrono::milliseconds deadline) {
    std::string password = common::random_hex(16);

    platform::SpawnRequest request{
        bin, server_args(options, port), {{"PYLK_PASSWORD", password}}, !options.show_console};
    log()->info("starting local pylk process on 127.0.0.1 bin={} port={} read_only={} display_index={} quality={}",
                common::path_to_utf8(bin), port, options.read_only, options.display_index,
                quality_word(options.quality));

    auto executor = co_await asio::this_coro::executor;
    auto child = platform::spawn_child(executor, request);
    if (!child)
        co_return Attempt{common::make_error(
            fmt::format("failed to spawn pylk binary at {}", common::path_to_utf8(bin)), child.error())};

    std::uint64_t server_id = next_server_id.fetch_add(1);
    auto ring = std::make_shared<StderrRing>();
    auto reader_done = std::make_shared<SignalChannel>(executor, 1);
    if ((*child)->has_error_output())
        asio::co_spawn(executor, read_server_stderr(*child, ring, reader_done), asio::detached);
    else reader_done->close();
    auto kill = std::make_shared<SignalChannel>(executor, 1);
    auto confirm = std::make_shared<SignalChannel>(executor, 1);
    auto startup = std::make_shared<StartupExit>();
    // Every wait that races two operations runs on a strand: on a pool, the branch that
    // loses is cancelled from the thread of the one that won.
    asio::co_spawn(
        asio::make_strand(executor),
        watch_local_server(*child, port, ring, reader_done, std::move(exit_tx), kill, confirm, startup, server_id),
        asio::detached);

    LocalServer server;
    server.kill_signal = kill;
    server.exit_confirmation = confirm;
    server.job = *child;
    server.password = password;
    server.pid = (*child)->pid();
    server.display_index = options.display_index;
    server.port = port;
    server.read_only = options.read_only;
    server.quality = options.quality;
    server.server_id = server_id;

    auto ready = co_await asio::co_spawn(asio::make_strand(executor),
                                         wait_until_ready(**child, port, startup, deadline), asio::use_awaitable);
    if (!ready) {
        co_await stop_local_server(server);
        const auto exit = startup->get();
        co_return Attempt{common::make_error(ready.error()), exit && lost_its_port(*exit, port)};
    }
    co_return Attempt{std::move(server)};
}

}  // namespace

bool lost_its_port(const LocalServerExit& exit, std::uint16_t port) {
    return exit.tail.find(fmt::format("bind 127.0.0.1:{}: ", port)) != std::string::npos;
}

asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                std::shared_ptr<ExitChannel> exit_tx,
                                                                std::chrono::milliseconds deadline, PortPicker pick) {
    auto bin = locate_server_binary(options.pylk_bin);
    if (!bin) co_return bin.error_value();
    if (!pick) pick = reserve_loopback_port;
    for (int attempt = 1;; ++attempt) {
        auto port = pick();
        if (!port) co_return port.error_value();
        Attempt started = co_await start_on_port(options, *bin, *port, exit_tx, deadline);
        if (!started.port_lost || attempt >= port_attempts) co_return std::move(started.outcome);
        log()->warn("local pylk found its port taken; starting it on another port port={} attempt={}", *port, attempt);
    }
}

asio::awaitable<void> stop_local_server(LocalServer& server) {
    if (auto kill = std::exchange(server.kill_signal, nullptr)) kill->try_send(error_code{});
    if (auto confirmation = std::exchange(server.exit_confirmation, nullptr)) {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        // The channel is a parameter, not a capture: the frame keeps parameters alive.
        auto bounded_wait = [](std::shared_ptr<SignalChannel> channel) -> asio::awaitable<void> {
            asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(3));
            co_await (channel->async_receive(use_tuple) || bound.async_wait(use_tuple));
        };
        co_await asio::co_spawn(strand, bounded_wait(confirmation), asio::use_awaitable);
    }
    taskkill_process(server);
}

// Through the child's own handle (never a bare id), so it cannot reach a process that
// took the id over after the child was reaped.
void taskkill_process(LocalServer& server) {
    if (!std::exchange(server.pid, std::nullopt)) return;
    if (server.job) server.job->force_kill();
}

LocalServer::LocalServer(LocalServer&& other) noexcept
    : kill_signal(std::move(other.kill_signal)),
      exit_confirmation(std::move(other.exit_confirmation)),
      job(std::move(other.job)),
      password(std::move(other.password)),
      pid(std::exchange(other.pid, std::nullopt)),
      display_index(other.display_index),
      port(other.port),
      read_only(other.read_only),
      quality(other.quality),
      server_id(other.server_id) {}

LocalServer& LocalServer::operator=(LocalServer&& other) noexcept {
    if (this != &other) {
        release();
        kill_signal = std::move(other.kill_signal);
        exit_confirmation = std::move(other.exit_confirmation);
        job = std::move(other.job);
        password = std::move(other.password);
        pid = std::exchange(other.pid, std::nullopt);
        display_index = other.display_index;
        port = other.port;
        read_only = other.read_only;
        quality = other.quality;
        server_id = other.server_id;
    }
    return *this;
}

LocalServer::~LocalServer() { release(); }

void LocalServer::release() {
    if (auto kill = std::exchange(kill_signal, nullptr)) kill->close();
    taskkill_process(*this);
    exit_confirmation.reset();
    job.reset();
    password.clear();
}

ExitDescription describe_server_exit(const LocalServerExit& exit) {
    std::string lower = common::to_lower_ascii(exit.tail);
    ExitDescription description;
    bool asleep =
        lower.find("display") != std::string::npos &&
        (lower.find("asleep") != std::string::npos || lower.find("disconnected") != std::string::npos ||
         lower.find("keine displays") != std::string::npos || lower.find("no displays") != std::string::npos ||
         lower.find("not available for capture") != std::string::npos);
    if (asleep) {
        description.level = LogLevel::warn;
        description.summary = "Bildschirm im Ruhezustand \u2013 verbinde automatisch neu\u2026";
    } else {
        description.level = LogLevel::error;
        description.summary = "Bildschirmfreigabe unterbrochen \u2013 starte neu\u2026";
    }
    description.detail = fmt::format("Prozess beendet ({})", code_text(exit.code, "unbekannt"));
    if (!exit.tail.empty()) description.detail += "\n" + exit.tail;
    return description;
}

std::string early_exit_message(const LocalServerExit& exit) {
    std::string code = code_text(exit.code, "unknown");
    if (exit.tail.empty()) return fmt::format("pylk wurde beim Start beendet ({})", code);
    return fmt::format("pylk wurde beim Start beendet ({}): {}", code, exit.tail);
}

}  // namespace nimbra::pylk_proc
