// Room in bytes for the relay's data on its way to the local server: the frames that the
// session has handed to the streams' channels and the local side has not written yet. The
// channels count items; this counts what the items hold, for each stream and for the whole
// connection, so that a relay cannot fill the PC's memory with a few large frames.
//
//   auto ticket = take_room(stream_room, connection_room, chunk.size());
//   if (!ticket) end_the_stream();                  // no room: the local side does not keep up
//   channel.try_send(BodyChunk{std::move(chunk), std::move(*ticket)});
//
// A ticket gives its bytes back when it goes, with the item that carries it: written to the
// local side, or dropped with a channel that closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace nimbra::tunnel {

class ByteRoom {
public:
    explicit ByteRoom(std::size_t capacity) : capacity_(capacity) {}

    // Takes `n` bytes when they fit; with `alone`, also when the room holds nothing at all,
    // however large `n` is (one item passes even when it is larger than the room).
    bool try_take(std::size_t n, bool alone = false) {
        std::size_t held = held_.load();
        for (;;) {
            const bool fits = n <= capacity_ && held <= capacity_ - n;
            if (!fits && !(alone && held == 0)) return false;
            if (held_.compare_exchange_weak(held, held + n)) return true;
        }
    }
    void give_back(std::size_t n) { held_.fetch_sub(n); }

    std::size_t held() const { return held_.load(); }
    std::size_t capacity() const { return capacity_; }
    // What one more item may hold now; with `alone`, anything while the room is empty.
    std::size_t free(bool alone = false) const {
        const std::size_t held = held_.load();
        if (alone && held == 0) return static_cast<std::size_t>(-1);
        return held >= capacity_ ? 0 : capacity_ - held;
    }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> held_{0};
};

// Bytes held in a stream's room and its connection's room; both are given back when the
// ticket goes. An empty ticket holds nothing.
class ByteTicket {
public:
    ByteTicket() = default;
    ByteTicket(std::shared_ptr<ByteRoom> stream, std::shared_ptr<ByteRoom> connection, std::size_t n)
        : stream_(std::move(stream)), connection_(std::move(connection)), n_(n) {}
    ByteTicket(ByteTicket&& other) noexcept
        : stream_(std::move(other.stream_)),
          connection_(std::move(other.connection_)),
          n_(std::exchange(other.n_, 0)) {}
    ByteTicket& operator=(ByteTicket&& other) noexcept {
        if (this != &other) {
            release();
            stream_ = std::move(other.stream_);
            connection_ = std::move(other.connection_);
            n_ = std::exchange(other.n_, 0);
        }
        return *this;
    }
    ByteTicket(const ByteTicket&) = delete;
    ByteTicket& operator=(const ByteTicket&) = delete;
    ~ByteTicket() { release(); }

    std::size_t bytes() const { return n_; }
    // Tickets are no part of what an item says.
    friend bool operator==(const ByteTicket&, const ByteTicket&) { return true; }

private:
    void release() {
        if (stream_) stream_->give_back(n_);
        if (connection_) connection_->give_back(n_);
        stream_.reset();
        connection_.reset();
        n_ = 0;
    }

    std::shared_ptr<ByteRoom> stream_;
    std::shared_ptr<ByteRoom> connection_;
    std::size_t n_ = 0;
};

// `n` bytes from both rooms, or none when either has no room for them. A stream whose room
// is empty takes one item of any size the connection's room can hold: a large message still
// passes to a local side that keeps up, while one that does not is held to its room.
inline std::optional<ByteTicket> take_room(const std::shared_ptr<ByteRoom>& stream,
                                           const std::shared_ptr<ByteRoom>& connection, std::size_t n) {
    if (!stream->try_take(n, true)) return std::nullopt;
    if (!connection->try_take(n)) {
        stream->give_back(n);
        return std::nullopt;
    }
    return ByteTicket(stream, connection, n);
}

}  // namespace nimbra::tunnel
