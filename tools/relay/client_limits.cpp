#include "client_limits.h"

#include <algorithm>

namespace nimbra::relay {

std::string client_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressBuckets::AddressBuckets(std::size_t burst, Clock::duration interval, std::size_t max_keys)
    : interval_(interval), depth_(interval * static_cast<long>(std::max<std::size_t>(burst, 1))),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::refusal(Clock::time_point full_at,
                                                                       Clock::time_point now) const {
    const auto after = std::max(full_at, now) + interval_;
    if (after - now <= depth_) return std::nullopt;
    return after - now - depth_;
}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::empty_for(const std::string& key,
                                                                         Clock::time_point now) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return refusal(it->second.full_at, now);
}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::spend(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= max_keys_) {
            entries_.erase(order_.back());
            order_.pop_back();
        }
        order_.push_front(key);
        it = entries_.emplace(key, Entry{now, order_.begin()}).first;
    } else {
        order_.splice(order_.begin(), order_, it->second.in_order);
    }
    if (auto wait = refusal(it->second.full_at, now)) return wait;
    it->second.full_at = std::max(it->second.full_at, now) + interval_;
    return std::nullopt;
}

unsigned retry_after_seconds(AddressBuckets::Clock::duration wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return seconds < 1 ? 1u : static_cast<unsigned>(seconds);
}

}  // namespace nimbra::relay
