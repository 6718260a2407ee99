#include "common/doorbell.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <unordered_set>

namespace common {

namespace asio = boost::asio;

// The bells of one runtime. Shared, not owned by the runtime: a bell may outlive it.
struct Doorbell::Registry {
    std::mutex mutex;
    std::unordered_set<State*> states;
};

// Drops the waits still pending when their runtime shuts down: a waiting task may own
// the bell it waits on, and nothing else would ever free it.
class Doorbell::Service final : public asio::execution_context::service {
public:
    using key_type = Service;
    static inline asio::execution_context::id id;

    explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}

    const std::shared_ptr<Registry> registry = std::make_shared<Registry>();

private:
    void shutdown() override {
        std::vector<std::unique_ptr<Waiter>> dropped;
        {
            std::lock_guard lock(registry->mutex);
            for (State* state : registry->states) {
                std::lock_guard state_lock(state->mutex);
                for (auto& [id, waiter] : state->waiters) dropped.push_back(std::move(waiter));
                state->waiters.clear();
            }
        }
        // Destroyed without the locks: a task's end may destroy other bells.
        dropped.clear();
    }
};

std::unique_ptr<Doorbell::Waiter> Doorbell::State::take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first != id) continue;
        auto waiter = std::move(it->second);
        waiters.erase(it);
        return waiter;
    }
    return nullptr;
}

Doorbell::Doorbell(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {
    state_->registry = asio::use_service<Service>(asio::query(state_->executor, asio::execution::context)).registry;
    std::lock_guard lock(state_->registry->mutex);
    state_->registry->states.insert(state_.get());
}

Doorbell::~Doorbell() {
    {
        std::lock_guard lock(state_->registry->mutex);
        state_->registry->states.erase(state_.get());
    }
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        waiters.swap(state_->waiters);
    }
    for (auto& [id, waiter] : waiters) waiter->complete(asio::error::operation_aborted);
}

void Doorbell::ring() {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->rung = true;
            return;
        }
        waiters.swap(state_->waiters);
    }
    for (auto& [id, waiter] : waiters) waiter->complete({});
}

}  // namespace common
