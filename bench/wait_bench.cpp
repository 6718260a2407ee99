// /wait on loopback: how soon a waiting client has its answer after the screen changes
// (p50, p99) with 1 and with 1000 waiters, and what 1000 waiters on a still screen cost
// in CPU over 10 s. The server is the real listener and router in this process; the
// clients keep one HTTP/1.1 connection each. Usage: pylk_wait_bench [idle seconds]
#include "hub/hub.h"
#include "server/connection_limits.h"
#include "server/listener.h"
#include "wait/wait_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A viewer-side program with one kept-alive connection.
class Client {
public:
    Client(asio::io_context& io, unsigned short port) : stream_(asio::make_strand(io)) {
        stream_.socket().connect({asio::ip::make_address("127.0.0.1"), port});
        stream_.socket().set_option(asio::ip::tcp::no_delay(true));
    }

    // One request; `answered` is when its whole reply had arrived.
    asio::awaitable<void> request(std::string target, Clock::time_point& answered, std::atomic<int>& done) {
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
        req.set(bhttp::field::host, "127.0.0.1");
        auto [write_ec, w] = co_await bhttp::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
        bhttp::response<bhttp::string_body> res;
        auto [read_ec, r] = co_await bhttp::async_read(stream_, buffer_, res, asio::as_tuple(asio::use_awaitable));
        answered = Clock::now();
        if (write_ec || read_ec || res.result_int() != 200) {
            std::fprintf(stderr, "request failed: %s %s %u\n", write_ec.message().c_str(), read_ec.message().c_str(),
                         res.result_int());
            std::exit(1);
        }
        ++done;
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

struct Threads {
    Threads(asio::io_context& io, int n) : guard(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
    }
    ~Threads() {
        guard.reset();
        for (auto& t : threads) t.join();
    }
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::sleep_for(100us);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

class Bench {
public:
    Bench() : hub_(pylk::new_hub().value()) {
        pylk::reset_change_tracker(hub_->change_tracker, 1920, 1080);
        // All clients come from 127.0.0.1 and none signs in (there is no sign-in layer):
        // room for each of them, none made to give way to another.
        auto limits = pylk::http::connection_limits();
        limits.max_connections = 4096;
        limits.max_unauthenticated_per_address = 4096;
        pylk::http::set_connection_limits(limits);
        auto acceptor = pylk::http::bind_listener(server_io_, "127.0.0.1", 0);
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(server_io_,
                       pylk::http::serve_plain(std::move(acceptor.value()), pylk::wait_routes(hub_).as_handler()),
                       asio::detached);
    }

    void add_clients(std::size_t n) {
        while (clients_.size() < n) clients_.push_back(std::make_unique<Client>(client_io_, port_));
    }

    // Every client sends `target` (with "{since}" replaced by the current seq); when they
    // all wait, the screen changes (if `mark`); the latencies from the change (or from the
    // send when nothing is marked) to each complete reply, in ms.
    std::vector<double> round(std::size_t n, const std::string& target, bool mark) {
        auto& tracker = hub_->change_tracker;
        std::string since = std::to_string(tracker.seq());
        std::string t = target;
        if (auto at = t.find("{since}"); at != std::string::npos) t.replace(at, 7, since);
        std::vector<Clock::time_point> answered(n);
        std::atomic<int> done{0};
        const auto waiting_before = tracker.seq_tx.receiver_count();
        const auto sent = Clock::now();
        for (std::size_t i = 0; i < n; ++i)
            asio::co_spawn(clients_[i]->executor(), clients_[i]->request(t, answered[i], done), asio::detached);
        Clock::time_point start = sent;
        if (mark) {
            wait_until([&] { return tracker.seq_tx.receiver_count() >= waiting_before + n; });
            std::vector<pylk::DirtyRect> rects{{100, 100, 116, 116}};
            start = Clock::now();
            pylk::mark_damage(tracker, rects);
            mark_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        wait_until([&] { return done.load() == static_cast<int>(n); });
        std::vector<double> ms;
        for (auto a : answered) ms.push_back(std::chrono::duration<double, std::milli>(a - start).count());
        return ms;
    }

    // Waiters on a still screen: CPU seconds of this whole process over `span`.
    double idle_cpu(std::size_t n, std::chrono::seconds span) {
        auto& tracker = hub_->change_tracker;
        std::vector<Clock::time_point> answered(n);
        std::atomic<int> done{0};
        std::string target = "/wait?change=1&timeout=600000&since=" + std::to_string(tracker.seq());
        for (std::size_t i = 0; i < n; ++i)
            asio::co_spawn(clients_[i]->executor(), clients_[i]->request(target, answered[i], done), asio::detached);
        wait_until([&] { return tracker.seq_tx.receiver_count() >= n; });
        std::this_thread::sleep_for(200ms);  // let the start-up work settle
        double before = cpu_seconds();
        std::this_thread::sleep_for(span);
        double used = cpu_seconds() - before;
        if (done.load() != 0) std::fprintf(stderr, "a waiter answered on a still screen\n");
        std::vector<pylk::DirtyRect> rects{{0, 0, 1, 1}};
        pylk::mark_damage(tracker, rects);  // release them
        wait_until([&] { return done.load() == static_cast<int>(n); });
        return used;
    }

    // How long each mark_damage took (waking the waiters included), in µs.
    std::vector<double> mark_us_;
    asio::io_context server_io_{4};
    asio::io_context client_io_{2};

private:
    std::shared_ptr<pylk::Hub> hub_;
    unsigned short port_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

void report(const char* what, const std::vector<double>& ms) {
    std::printf("%-44s n=%-6zu min %6.3f  p50 %7.3f  p99 %7.3f  max %7.3f ms\n", what, ms.size(),
                *std::min_element(ms.begin(), ms.end()), percentile(ms, 50), percentile(ms, 99),
                *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const auto idle_span = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
    Bench bench;
    Threads server_threads(bench.server_io_, 4);
    Threads client_threads(bench.client_io_, 2);

    std::printf("/wait on loopback (server: 4 threads, clients: 2 threads, one connection each)\n");
    bench.add_clients(1000);

    auto collect = [&](std::size_t n, int rounds, const std::string& target, bool mark) {
        std::vector<double> all;
        bench.round(n, target, mark);  // warm-up
        for (int r = 0; r < rounds; ++r) {
            auto ms = bench.round(n, target, mark);
            all.insert(all.end(), ms.begin(), ms.end());
        }
        return all;
    };

    auto immediate_1 = collect(1, 500, "/wait?idle=0", false);
    auto wake_1 = collect(1, 500, "/wait?change=1&timeout=600000&since={since}", true);
    auto mark_1 = std::exchange(bench.mark_us_, {});
    auto immediate_1000 = collect(1000, 20, "/wait?idle=0", false);
    auto wake_1000 = collect(1000, 20, "/wait?change=1&timeout=600000&since={since}", true);
    auto mark_1000 = std::exchange(bench.mark_us_, {});

    report("reference: immediate answer, 1 client", immediate_1);
    report("wake-up after a change, 1 waiter", wake_1);
    report("reference: immediate answers, 1000 clients", immediate_1000);
    report("wake-up after a change, 1000 waiters", wake_1000);
    std::printf("mark_damage (stamp and wake): 1 waiter p50 %.1f us, 1000 waiters p50 %.1f us\n",
                percentile(mark_1, 50), percentile(mark_1000, 50));
    std::printf("ratio wake-up / immediate round trip (p50): 1 waiter %.2f, 1000 waiters %.2f\n",
                percentile(wake_1, 50) / percentile(immediate_1, 50),
                percentile(wake_1000, 50) / percentile(immediate_1000, 50));
    std::printf("target: wake-up p99 < 1 ms with 1 waiter: %s\n", percentile(wake_1, 99) < 1.0 ? "met" : "missed");

    double cpu = bench.idle_cpu(1000, idle_span);
    std::printf("1000 waiters on a still screen for %lld s: %.3f s CPU (%.3f%% of one core)\n",
                static_cast<long long>(idle_span.count()), cpu, cpu / static_cast<double>(idle_span.count()) * 100.0);

    bench.server_io_.stop();
    bench.client_io_.stop();
    return 0;
}
