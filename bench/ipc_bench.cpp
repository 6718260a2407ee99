// The worker's IPC: ipc_call(get_state) against the real server and controller, next to a
// bare loopback echo that also opens one connection per request and moves lines of the
// same sizes, in the same process and on the same runtime. With --service-state (inside
// tests/support/service-sandbox) it times service_state against `systemctl show`.
//
//   build/release/bench/ipc_bench [calls, default 2000]
//   unshare --mount --propagation private tests/support/service-sandbox build/release/bench/ipc_bench --service-state
#include "controller/controller.h"
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "service_ipc/server.h"
#include "win_service/service_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace nimbra;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
};

Figures percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

// One connection per request: the line in, a line of `reply_size` bytes back.
asio::awaitable<void> echo_listener(tcp::acceptor& acceptor, std::size_t reply_size) {
    const std::string reply = std::string(reply_size - 1, 'r') + "\n";
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(
            acceptor.get_executor(),
            [](tcp::socket s, const std::string& out) -> asio::awaitable<void> {
                std::string line;
                auto [read_error, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(line), '\n', use_tuple);
                (void)n;
                if (read_error) co_return;
                auto [write_error, w] = co_await asio::async_write(s, asio::buffer(out), use_tuple);
                (void)write_error;
                (void)w;
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_send, ignored);
            }(std::move(socket), reply),
            asio::detached);
    }
}

asio::awaitable<bool> echo_call(std::uint16_t port, const std::string& request) {
    tcp::socket s(co_await asio::this_coro::executor);
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto [connect_error] = co_await s.async_connect(to, use_tuple);
    if (connect_error) co_return false;
    auto [write_error, w] = co_await asio::async_write(s, asio::buffer(request), use_tuple);
    (void)w;
    if (write_error) co_return false;
    std::string line;
    auto [read_error, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(line), '\n', use_tuple);
    (void)n;
    co_return !read_error;
}

template <class Call>
std::vector<double> sequential(asio::io_context& context, int calls, Call call) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        const bool ok = asio::co_spawn(context, call(), asio::use_future).get();
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            std::fprintf(stderr, "a call failed\n");
            std::exit(1);
        }
        us.push_back(took);
    }
    return us;
}

template <class Call>
asio::awaitable<bool> repeat(Call call, int each) {
    for (int i = 0; i < each; ++i) {
        const bool ok = co_await call();
        if (!ok) co_return false;
    }
    co_return true;
}

// Requests per second of `callers` tasks, each making `each` calls back to back.
template <class Call>
double parallel(asio::io_context& context, int callers, int each, Call call) {
    const auto start = Clock::now();
    std::vector<std::future<bool>> done;
    for (int c = 0; c < callers; ++c) done.push_back(asio::co_spawn(context, repeat(call, each), asio::use_future));
    for (auto& d : done)
        if (!d.get()) {
            std::fprintf(stderr, "a parallel call failed\n");
            std::exit(1);
        }
    return callers * each / std::chrono::duration<double>(Clock::now() - start).count();
}

int ipc_versus_echo(int calls) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("nimbra-ipc-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    ::setenv("ProgramData", dir.c_str(), 1);

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    auto controller = controller::new_controller("ws://127.0.0.1:9", false);
    int status = 0;
    {
        auto server = service_ipc::start_ipc_server(context.get_executor(), controller, std::nullopt);
        if (!server) {
            std::fprintf(stderr, "start_ipc_server: %s\n", server.error().c_str());
            return 1;
        }
        const auto endpoint = server->endpoint_path();
        auto ipc = [&]() -> asio::awaitable<bool> {
            std::filesystem::path file = endpoint;
            service_ipc::IpcCommand command = service_ipc::cmd::GetState{};
            auto reply = co_await service_ipc::ipc_call(std::move(file), std::move(command));
            co_return reply&& std::holds_alternative<service_ipc::reply::State>(*reply);
        };

        // The echo moves lines of the IPC's own sizes.
        std::string reply_line;
        service_ipc::write_ipc_reply(service_ipc::state_reply(controller.snapshot()), reply_line);
        const std::string request = service_ipc::write_ipc_request(std::string(64, '0'), service_ipc::cmd::GetState{});
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const std::uint16_t echo_port = acceptor.local_endpoint().port();
        asio::co_spawn(context, echo_listener(acceptor, reply_line.size() + 1), asio::detached);
        auto echo = [&]() -> asio::awaitable<bool> { co_return co_await echo_call(echo_port, request); };

        // Warm both paths, then alternate halves so that drift hits both alike.
        (void)sequential(context, 100, ipc);
        (void)sequential(context, 100, echo);
        std::vector<double> ipc_us, echo_us;
        for (int half = 0; half < 2; ++half) {
            auto a = sequential(context, calls / 2, ipc);
            auto b = sequential(context, calls / 2, echo);
            ipc_us.insert(ipc_us.end(), a.begin(), a.end());
            echo_us.insert(echo_us.end(), b.begin(), b.end());
        }
        const Figures fi = percentiles(ipc_us), fe = percentiles(echo_us);
        const double ipc_rps = parallel(context, 8, calls / 8, ipc);
        const double echo_rps = parallel(context, 8, calls / 8, echo);

        fmt::print("ipc_call(get_state), {} calls, request {} B, reply {} B\n", calls, request.size(),
                   reply_line.size() + 1);
        fmt::print("  ipc:  p50 {:8.1f} us  p99 {:8.1f} us   8 callers {:8.0f} req/s\n", fi.p50_us, fi.p99_us, ipc_rps);
        fmt::print("  echo: p50 {:8.1f} us  p99 {:8.1f} us   8 callers {:8.0f} req/s\n", fe.p50_us, fe.p99_us,
                   echo_rps);
        const double r50 = fi.p50_us / fe.p50_us, r99 = fi.p99_us / fe.p99_us, rps = ipc_rps / echo_rps;
        fmt::print(
            "  ratio p50 {:.2f}x (target <= 3)  p99 {:.2f}x (target <= 4)  throughput {:.2f}x (target >= 0.35)\n", r50,
            r99, rps);
        if (r50 > 3 || r99 > 4 || rps < 0.35) fmt::print("  a target is missed\n");
        acceptor.close();
    }
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
    return status;
}

int service_state_versus_systemctl(int calls) {
    if (!std::getenv("SERVICE_SANDBOX")) {
        std::fprintf(stderr, "--service-state runs inside tests/support/service-sandbox\n");
        return 1;
    }
    std::vector<double> ours, systemctl;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        (void)win_service::service_state();
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        const int rc = std::system("systemctl show -p ActiveState NimbraSupport.service >/dev/null 2>&1");
        systemctl.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (rc != 0) {
            std::fprintf(stderr, "systemctl show failed\n");
            return 1;
        }
    }
    const Figures fo = percentiles(ours), fs = percentiles(systemctl);
    fmt::print("service_state against `systemctl show -p ActiveState NimbraSupport.service`, {} calls\n", calls);
    fmt::print("  service_state: p50 {:8.1f} us  p99 {:8.1f} us\n", fo.p50_us, fo.p99_us);
    fmt::print("  systemctl:     p50 {:8.1f} us  p99 {:8.1f} us\n", fs.p50_us, fs.p99_us);
    fmt::print("  ratio p50 {:.3f}x (target <= 0.2)\n", fo.p50_us / fs.p50_us);
    if (fo.p50_us / fs.p50_us > 0.2) fmt::print("  the target is missed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--service-state")
        return service_state_versus_systemctl(argc > 2 ? std::atoi(argv[2]) : 200);
    return ipc_versus_echo(argc > 1 ? std::max(16, std::atoi(argv[1])) : 2000);
}
