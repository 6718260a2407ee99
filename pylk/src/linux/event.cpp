// Manual-reset events on eventfd: the counter stays readable while the event is set,
// so one poll can wait on several events at once.
#include "platform/event.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace pylk::platform {
namespace {

class LinuxEvent final : public Event {
public:
    explicit LinuxEvent(int fd) : fd_(fd) {}
    ~LinuxEvent() override { ::close(fd_); }

    void set() override {
        std::uint64_t one = 1;
        // EAGAIN means the counter is already high: the event is set.
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    }
    void reset() override {
        std::uint64_t value;
        while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {}
    }
    bool is_set() const override {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

common::Result<std::shared_ptr<Event>> create_event() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return common::make_error(std::strerror(errno));
    return std::shared_ptr<Event>(std::make_shared<LinuxEvent>(fd));
}

std::optional<std::size_t> wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (Event* e : events) fds.push_back({static_cast<LinuxEvent*>(e)->fd(), POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
        int n = ::poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) return i;
        return std::nullopt;
    }
}

}  // namespace pylk::platform
