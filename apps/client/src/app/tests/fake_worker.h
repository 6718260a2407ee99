// The service's worker as the window meets it over the loopback channel: an endpoint
// file in a service data folder, a listener that keeps each request line and answers a
// scripted reply line.
#pragma once

#include "controller/records.h"
#include "service_ipc/envelope.h"
#include "service_ipc/messages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::app::test {

namespace ipc = service_ipc;
using boost::asio::ip::tcp;

// A temporary service data folder (where the worker's endpoint file goes) and user folder.
struct ServiceDataFolder {
    std::filesystem::path service_dir() const { return data.path() / "nimbra-support"; }

    test_support::TempDir data;
    test_support::ScopedEnv env{{{"ProgramData", data.path().string()},
                                 {"XDG_CONFIG_HOME", (data.path() / "user").string()},
                                 {"HOME", data.path().string()}}};
};

// The worker's side of the channel: every connection gets `reply` (empty: closed unanswered)
// after its request line, which is kept.
class FakeWorker {
public:
    explicit FakeWorker(const std::filesystem::path& data_dir) {
        std::filesystem::create_directories(data_dir);
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        endpoint_file_ = data_dir / "ipc.json";
        std::ofstream(endpoint_file_) << ipc::write_endpoint_info(
            {acceptor_.local_endpoint().port(), std::string(64, 'a')});
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeWorker() {
        boost::system::error_code ignored;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        // Wakes the accept with a connection of our own.
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        // Gone with its worker, as the worker's own file is.
        std::filesystem::remove(endpoint_file_, ignored);
    }
    void answer(std::string reply_line) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply_line);
    }
    // The reply for requests of one op ("get_logs"), instead of the common one.
    void answer(std::string_view op, std::string reply_line) {
        std::lock_guard lock(mutex_);
        by_op_[std::string(op)] = std::move(reply_line);
    }
    // Requests are still taken and kept, but their replies wait until `release`.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return ops_.size();
    }
    std::vector<std::string> ops() {
        std::lock_guard lock(mutex_);
        return ops_;
    }

private:
    void serve() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stopping_) return;
            std::string line;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n', error);
            if (error) continue;
            auto request = ipc::read_ipc_request(std::string_view(line).substr(0, line.find('\n')));
            std::string reply;
            {
                std::unique_lock lock(mutex_);
                if (request) {
                    std::string command;
                    ipc::write_ipc_command(request->command, command);
                    ops_.push_back(command);
                }
                reply = reply_;
                if (request) {
                    auto special = by_op_.find(std::string(ipc::ipc_op_names[request->command.index()]));
                    if (special != by_op_.end()) reply = special->second;
                }
                released_.wait(lock, [&] { return !held_ || stopping_; });
            }
            if (!reply.empty()) boost::asio::write(socket, boost::asio::buffer(reply + "\n"), error);
        }
    }

    std::filesystem::path endpoint_file_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::string reply_;
    std::map<std::string, std::string> by_op_;
    std::vector<std::string> ops_;
};

inline std::string reply_line(const ipc::IpcReply& reply) {
    std::string out;
    ipc::write_ipc_reply(reply, out);
    return out;
}

inline controller::SessionSnapshot worker_snapshot() {
    controller::SessionSnapshot s;
    s.phase = controller::SessionPhase::connected;
    s.relay_url = "wss://worker.example";
    s.session_code = "123-456";
    return s;
}

}  // namespace nimbra::app::test
