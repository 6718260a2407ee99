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
    : interval_(interval),
      depth_(interval * static_cast<long>(std::max<std::size_t>(burst, 1))),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::refusal(Clock::time_point full_at,
                                                                       Clock::time_point now) const {
    const auto after = std::max(full_at, now) + interval_;
    if (after - now <= depth_) return std::nullopt;
    return after - now - depth_;
}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::no_room(Clock::time_point now) const {
    if (entries_.size() < max_keys_) return std::nullopt;
    const auto first_full = by_full_at_.begin()->first;
    if (first_full <= now) return std::nullopt;
    return first_full - now;
}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::empty_for(const std::string& key,
                                                                         Clock::time_point now) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return refusal(it->second, now);
}

std::optional<AddressBuckets::Clock::duration> AddressBuckets::spend(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (auto wait = no_room(now)) return wait;
        if (entries_.size() >= max_keys_) {
            entries_.erase(by_full_at_.begin()->second);
            by_full_at_.erase(by_full_at_.begin());
        }
        it = entries_.emplace(key, now).first;
        by_full_at_.emplace(now, key);
    }
    if (auto wait = refusal(it->second, now)) return wait;
    by_full_at_.erase({it->second, key});
    it->second = std::max(it->second, now) + interval_;
    by_full_at_.emplace(it->second, key);
    return std::nullopt;
}

unsigned retry_after_seconds(AddressBuckets::Clock::duration wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return seconds < 1 ? 1u : static_cast<unsigned>(seconds);
}

}  // namespace nimbra::relay
