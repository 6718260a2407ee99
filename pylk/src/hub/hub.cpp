#include "hub/hub.h"

#include <algorithm>

namespace pylk {

Subscriber::Subscriber(OutSender tx_, std::uint64_t id_, Clock::time_point rate_since, Clock::time_point min_since)
    : tx(std::move(tx_)),
      id(id_),
      rate(Rate{0, 0.0, rate_since}),
      delay(Delay{std::numeric_limits<double>::max(), 0.0, min_since}) {}

Hub::Hub(std::shared_ptr<platform::Event> wake_event_)
    : wake_event(std::move(wake_event_)), hello_extras(nlohmann::json::object()) {}

std::atomic<std::uint64_t>& damage_events() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

common::Result<std::shared_ptr<Hub>> new_hub() {
    auto event = platform::create_event();
    if (!event) return common::make_error("wake: " + event.error());
    return std::make_shared<Hub>(std::move(event.value()));
}

void Hub::wake() { wake_event->set(); }

std::shared_ptr<Subscriber> Hub::subscribe(OutSender tx) {
    std::uint64_t id = next_client_id.fetch_add(1);
    auto rate_since = Clock::now();
    auto min_since = Clock::now();
    auto subscriber = std::make_shared<Subscriber>(std::move(tx), id, rate_since, min_since);
    std::lock_guard lock(subscribers_lock);
    subscribers.push_back(subscriber);
    return subscriber;
}

void Hub::unsubscribe(std::uint64_t id) {
    {
        std::lock_guard lock(subscribers_lock);
        std::erase_if(subscribers, [&](const auto& s) { return s->id == id; });
    }
    wake();
}

std::vector<std::shared_ptr<Subscriber>> Hub::video_subscribers() {
    std::vector<std::shared_ptr<Subscriber>> out;
    std::lock_guard lock(subscribers_lock);
    for (const auto& s : subscribers)
        if (s->video.load(std::memory_order_relaxed)) out.push_back(s);
    return out;
}

void Hub::broadcast_hello() {
    std::string hello = hello_json();
    std::lock_guard lock(subscribers_lock);
    for (const auto& s : subscribers) {
        s->in_flight.lock()->clear();
        s->synced = false;
        s->want_keyframe = true;
        s->tx.push(OutMessage::make_text(hello));
    }
}

std::string Hub::hello_json() {
    nlohmann::json hello = hello_extras.copy();
    hello["t"] = "hello";
    hello["w"] = width.load(std::memory_order_relaxed);
    hello["h"] = height.load(std::memory_order_relaxed);
    auto list = nlohmann::json::array();
    for (const auto& s : stripes.copy()) list.push_back({s.top, s.height});
    hello["stripes"] = std::move(list);
    return hello.dump();
}

void Hub::send_input(InputEvent event) {
    auto tx = input_tx.lock();
    if (*tx) (*tx)->send(std::move(event));
}

void record_ack(Subscriber& subscriber, std::uint32_t frame, Clock::time_point now) {
    std::uint64_t acked = 0;
    std::optional<double> delay_ms;
    {
        auto in_flight = subscriber.in_flight.lock();
        while (!in_flight->empty()) {
            const InFlightFrame& front = in_flight->front();
            // Later than the acknowledged number (numbers may wrap): stop.
            if (static_cast<std::int32_t>(frame - front.frame) < 0) break;
            if (front.frame == frame) delay_ms = std::chrono::duration<double>(now - front.sent).count() * 1000.0;
            acked += front.bytes;
            in_flight->pop_front();
        }
    }
    {
        auto unacked = subscriber.unacked.lock();
        *unacked = Subscriber::Unacked{};
    }
    if (delay_ms) {
        auto delay = subscriber.delay.lock();
        if (delay->min_delay_ms > *delay_ms || now - delay->min_since >= std::chrono::seconds(10)) {
            delay->min_delay_ms = *delay_ms;
            delay->min_since = now;
        }
        delay->queue_ms = 0.3 * (*delay_ms - delay->min_delay_ms) + 0.7 * delay->queue_ms;
    }
    auto rate = subscriber.rate.lock();
    rate->acked_bytes += acked;
    double window = std::chrono::duration<double>(now - rate->rate_since).count();
    if (window >= 0.5) {
        double measured = static_cast<double>(rate->acked_bytes) * 8.0 / window;
        rate->rate_bps = rate->rate_bps == 0.0 ? measured : 0.4 * measured + 0.6 * rate->rate_bps;
        rate->acked_bytes = 0;
        rate->rate_since = now;
    }
}

}  // namespace pylk
