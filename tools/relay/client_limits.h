// Budgets per client address for the supporters' side of our relay: how many requests, and
// how many look-ups of a code that names no session, one address may make. Each budget is
// a token bucket: `burst` at once, then one more every `interval`.
//
//   AddressBuckets wrong_codes(10, std::chrono::seconds(6), 65536);
//   if (auto wait = wrong_codes.empty_for(key, now)) refuse(*wait);   // before looking up
//   if (!found) (void)wrong_codes.spend(key, now);                    // only a miss costs
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace nimbra::relay {

// What one client is counted as: an IPv4 address (also one mapped into IPv6), or the /64
// network of an IPv6 address, which one host usually has whole.
std::string client_key(const boost::asio::ip::address& address);

class AddressBuckets {
public:
    using Clock = std::chrono::steady_clock;

    // At most `max_keys` clients are remembered at once. A client whose bucket is full again
    // holds nothing worth keeping and makes room for a new one; a client that has spent
    // tokens is never forgotten while its bucket is not full, or many addresses would win
    // back each other's budgets. While every remembered client has spent, a new client's
    // `spend` is refused (nothing remembered) until the first of them is full again.
    AddressBuckets(std::size_t burst, Clock::duration interval, std::size_t max_keys);

    // Takes one token of `key`: nothing when it had one, else how long until it has one again
    // (and nothing is taken).
    std::optional<Clock::duration> spend(const std::string& key, Clock::time_point now);
    // How long until `key` has a token again; nothing when it has one now (also when it is not
    // remembered: its bucket is full).
    std::optional<Clock::duration> empty_for(const std::string& key, Clock::time_point now) const;
    // The clients remembered now.
    std::size_t size() const { return entries_.size(); }

private:
    std::optional<Clock::duration> refusal(Clock::time_point full_at, Clock::time_point now) const;
    // For a client not remembered: how long until there is room for it; nothing when there is.
    std::optional<Clock::duration> no_room(Clock::time_point now) const;

    Clock::duration interval_;
    Clock::duration depth_;  // burst times interval
    std::size_t max_keys_;
    // A client's bucket as the moment at which it would be full again: each token spent moves
    // it on by one interval, and a bucket never lags behind `now` (it is then simply full).
    std::unordered_map<std::string, Clock::time_point> entries_;
    std::set<std::pair<Clock::time_point, std::string>> by_full_at_;  // the first to be full first
};

// Whole seconds to announce in Retry-After for a wait: rounded up, at least 1.
unsigned retry_after_seconds(AddressBuckets::Clock::duration wait);

}  // namespace nimbra::relay
