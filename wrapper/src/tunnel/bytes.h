// An immutable byte buffer that many holders share: a view into storage that is released
// when the last holder lets go. Taking a part of it (a frame's payload behind its header)
// copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbra::tunnel {

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the storage over; its bytes are never copied afterwards.
    explicit SharedBytes(std::string storage)
        : owner_(std::make_shared<const std::string>(std::move(storage))), view_(*owner_) {}

    // The bytes from `offset` on, sharing this buffer's storage.
    SharedBytes from(std::size_t offset) const {
        SharedBytes out = *this;
        out.view_ = view_.substr(std::min(offset, view_.size()));
        return out;
    }

    std::string_view text() const { return view_; }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(view_.data()); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    // Whether both views lie in the same storage (a part handed on, not a copy).
    bool shares_storage_with(const SharedBytes& other) const { return owner_ && owner_ == other.owner_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view_ == b.view_; }

private:
    std::shared_ptr<const std::string> owner_;
    std::string_view view_;
};

}  // namespace nimbra::tunnel
