// Budgets per client address for the supporters' side of our relay: how many requests, and
// how many look-ups of a code that names no session, one address may make. Each budget is
// a token bucket: `burst` at once, then one more every `interval`.
//
//   AddressBuckets wrong_codes(10, std::chrono::seconds(6), 4096);
//   if (auto wait = wrong_codes.empty_for(key, now)) refuse(*wait);   // before looking up
//   if (!found) (void)wrong_codes.spend(key, now);                    // only a miss costs
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace nimbra::relay {

// What one client is counted as: an IPv4 address (also one mapped into IPv6), or the /64
// network of an IPv6 address, which one host usually has whole.
std::string client_key(const boost::asio::ip::address& address);

class AddressBuckets {
public:
    using Clock = std::chrono::steady_clock;

    // At most `max_keys` clients are remembered at once, the least recently seen given up
    // first, so that the table stays small whatever addresses come.
    AddressBuckets(std::size_t burst, Clock::duration interval, std::size_t max_keys);

    // Takes one token of `key`: nothing when it had one, else how long until it has one again
    // (and nothing is taken).
    std::optional<Clock::duration> spend(const std::string& key, Clock::time_point now);
    // How long until `key` has a token again; nothing when it has one now.
    std::optional<Clock::duration> empty_for(const std::string& key, Clock::time_point now) const;
    // The clients remembered now.
    std::size_t size() const { return entries_.size(); }

private:
    // A client's bucket as the moment at which it would be full again: each token spent moves
    // it on by one interval, and a bucket never lags behind `now` (it is then simply full).
    struct Entry {
        Clock::time_point full_at;
        std::list<std::string>::iterator in_order;
    };
    std::optional<Clock::duration> refusal(Clock::time_point full_at, Clock::time_point now) const;

    Clock::duration interval_;
    Clock::duration depth_;  // burst times interval
    std::size_t max_keys_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // most recently seen first
};

// Whole seconds to announce in Retry-After for a wait: rounded up, at least 1.
unsigned retry_after_seconds(AddressBuckets::Clock::duration wait);

}  // namespace nimbra::relay
