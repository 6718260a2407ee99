// A WebSocket message read straight into a std::string, which then becomes a frame's
// storage without a copy.
//
//   std::string message;
//   boost::system::error_code ec = co_await read_message(ws, message);
//
// Asio's string buffer resizes the string for every read of a message (zero-filling all
// the space the read may use, the whole rest of the message) and shrinks it again after
// the read: a large message arriving in many reads was zero-filled many times over. This
// one grows the string (geometrically) and only trims it once the read has ended.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace nimbra::tunnel {

class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    explicit MessageBuffer(std::string& storage) : storage_(&storage), size_(storage.size()) {}
    MessageBuffer(MessageBuffer&& other) noexcept : storage_(other.storage_), size_(other.size_) {
        other.storage_ = nullptr;
    }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    MessageBuffer& operator=(MessageBuffer&&) = delete;
    // The string keeps exactly the bytes read.
    ~MessageBuffer() {
        if (storage_) storage_->resize(size_);
    }

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return storage_->max_size(); }
    std::size_t capacity() const { return storage_->size(); }
    const_buffers_type data() const { return boost::asio::buffer(std::as_const(*storage_).data(), size_); }
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("message buffer too long");
        if (storage_->size() - size_ < n) storage_->resize(std::max(size_ + n, std::min(max_size(), 2 * size_)));
        return boost::asio::buffer(storage_->data() + size_, n);
    }
    void commit(std::size_t n) { size_ += std::min(n, storage_->size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        storage_->erase(0, n);
        size_ -= n;
    }

private:
    std::string* storage_;
    std::size_t size_;
};

// One whole message of the WebSocket `ws` (Beast) appended to `message`; the read's error.
template <class Ws>
boost::asio::awaitable<boost::system::error_code> read_message(Ws& ws, std::string& message) {
    MessageBuffer buffer(message);
    auto [ec, n] = co_await ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    co_return ec;
}

}  // namespace nimbra::tunnel
