#include "tunnel/session_inputs.h"

#include <utility>

namespace nimbra::tunnel {

namespace asio = boost::asio;

void InputSignals::notify() {
    {
        std::lock_guard lock(waiters->mutex);
        ++notices;
    }
    waiters->wake_all();
}

std::optional<ReadResult> InputSignals::take_read() {
    std::lock_guard lock(waiters->mutex);
    if (!slot) return std::nullopt;
    std::optional<ReadResult> taken = std::move(slot);
    slot.reset();
    busy = true;
    return taken;
}

void InputSignals::release_frame() {
    {
        std::lock_guard lock(waiters->mutex);
        busy = false;
    }
    waiters->wake_all();
}

void InputSignals::close() {
    {
        std::lock_guard lock(waiters->mutex);
        closed = true;
        slot.reset();
    }
    waiters->wake_all();
}

asio::awaitable<void> read_relay(std::shared_ptr<RelayWebSocket> relay, std::shared_ptr<InputSignals> signals,
                                 PayloadLimit limit) {
    for (;;) {
        auto op = relay->read_limited_frame(limit);
        ReadResult read = co_await std::move(op);
        const bool last = !read || !*read;
        {
            std::lock_guard lock(signals->waiters->mutex);
            if (signals->closed) co_return;
            signals->slot.emplace(std::move(read));
            ++signals->notices;
        }
        signals->waiters->wake_all();
        if (last) co_return;
        co_await signals->waiters->wait_until([&] { return signals->closed || (!signals->slot && !signals->busy); });
        std::lock_guard lock(signals->waiters->mutex);
        if (signals->closed) co_return;
    }
}

asio::awaitable<void> notify_on_control(async::Receiver<ControlMsg>::Probe probe,
                                        std::shared_ptr<InputSignals> signals) {
    for (;;) {
        std::uint64_t taken;
        {
            std::lock_guard lock(signals->waiters->mutex);
            taken = signals->control_taken;
        }
        const bool queued = co_await probe.ready();
        signals->notify();
        if (!queued) co_return;
        co_await signals->waiters->wait_until([&] { return signals->control_taken != taken; });
    }
}

template <class T>
std::optional<SessionInput> SessionInputs::watch_ready(int source, async::WatchReceiver<T>& rx) {
    if (silenced[source]) return std::nullopt;
    if (rx.has_changed() || rx.senders_gone()) return SessionInput{source, {}, {}};
    return std::nullopt;
}

std::optional<SessionInput> SessionInputs::try_take(int source) {
    switch (source) {
        case stop_input:
            if (stop_rx.has_changed() || stop_rx.senders_gone()) return SessionInput{stop_input, {}, {}};
            return std::nullopt;
        case read_only_input:
            return watch_ready(source, read_only_rx);
        case auto_accept_input:
            return watch_ready(source, auto_accept_rx);
        case displays_input:
            return watch_ready(source, display_rx);
        case quality_input:
            return watch_ready(source, quality_rx);
        case control_input: {
            if (!control_rx || silenced[source]) return std::nullopt;
            auto message = control_rx->try_recv();
            if (!message && control_rx->senders_gone()) {
                message = control_rx->try_recv();  // one may have come with the last sender's going
                if (!message) silenced[source] = true;
            }
            if (!message) return std::nullopt;
            {
                std::lock_guard lock(signals->waiters->mutex);
                ++signals->control_taken;
            }
            signals->waiters->wake_all();
            return SessionInput{source, std::move(message), {}};
        }
        case relay_input: {
            auto read = signals->take_read();
            if (!read) return std::nullopt;
            return SessionInput{source, {}, std::move(read)};
        }
        default:
            return std::nullopt;
    }
}

asio::awaitable<SessionInput> next_input(SessionInputs& inputs, std::mt19937& rng) {
    std::uniform_int_distribution<int> start_at(0, input_count - 1);
    auto signals = inputs.signals;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(signals->waiters->mutex);
            seen = signals->notices;
        }
        const int start = start_at(rng);
        for (int k = 0; k < input_count; ++k) {
            auto input = inputs.try_take((start + k) % input_count);
            if (input) co_return std::move(*input);
        }
        co_await signals->waiters->wait_until([&] { return signals->notices != seen; });
    }
}

}  // namespace nimbra::tunnel
