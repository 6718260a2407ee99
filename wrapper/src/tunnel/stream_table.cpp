#include "tunnel/stream_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace nimbra::tunnel {

StreamEntryId StreamTable::put(std::uint32_t stream_id, std::variant<HttpBodySender, WsMessageSender> sender) {
    // Released and aborted after the lock, so a channel's last sender never ends under it.
    Entry replaced;
    StreamEntryId id;
    {
        std::lock_guard guard(lock_);
        id = next_id_++;
        auto [it, inserted] = streams_.try_emplace(stream_id);
        if (!inserted) replaced = std::move(it->second);
        it->second = Entry{id, std::move(sender), {}, std::make_shared<ByteRoom>(stream_data_room)};
    }
    if (replaced.abort) replaced.abort();
    return id;
}

StreamEntryId StreamTable::insert(std::uint32_t stream_id, HttpBodySender sender) {
    return put(stream_id, std::move(sender));
}

StreamEntryId StreamTable::insert(std::uint32_t stream_id, WsMessageSender sender) {
    return put(stream_id, std::move(sender));
}

bool StreamTable::set_abort(std::uint32_t stream_id, StreamEntryId id, Abort abort) {
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second.id != id) return false;
    it->second.abort = std::move(abort);
    return true;
}

StreamTable::Entry StreamTable::take(std::uint32_t stream_id, std::optional<StreamEntryId> only) {
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || (only && it->second.id != *only)) return {};
    Entry taken = std::move(it->second);
    streams_.erase(it);
    return taken;
}

// The taken entry is released by the caller, after the lock: a channel's last sender never
// ends under it, and the abort action runs outside it.
void StreamTable::remove_own(std::uint32_t stream_id, StreamEntryId id) { take(stream_id, id); }

void StreamTable::abort(std::uint32_t stream_id) {
    Entry taken = take(stream_id, std::nullopt);
    if (taken.abort) taken.abort();
}

void StreamTable::end_body(std::uint32_t stream_id) {
    HttpBodySender ended;  // released after the lock
    {
        std::lock_guard guard(lock_);
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;
        if (auto* sender = std::get_if<HttpBodySender>(&it->second.sender)) {
            ended = std::exchange(*sender, HttpBodySender());
            return;
        }
    }
    abort(stream_id);
}

std::optional<WsMessageSender> StreamTable::close_ws(std::uint32_t stream_id) {
    std::optional<WsMessageSender> taken;
    {
        std::lock_guard guard(lock_);
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return std::nullopt;
        if (auto* sender = std::get_if<WsMessageSender>(&it->second.sender)) {
            if (*sender) taken.emplace(std::exchange(*sender, WsMessageSender()));
            return taken;
        }
    }
    abort(stream_id);
    return taken;
}

std::optional<HttpBodySender> StreamTable::copy_http_sender(std::uint32_t stream_id) const {
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return std::nullopt;
    if (const auto* sender = std::get_if<HttpBodySender>(&it->second.sender); sender && *sender) return *sender;
    return std::nullopt;
}

std::optional<WsMessageSender> StreamTable::copy_ws_sender(std::uint32_t stream_id) const {
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return std::nullopt;
    if (const auto* sender = std::get_if<WsMessageSender>(&it->second.sender); sender && *sender) return *sender;
    return std::nullopt;
}

std::size_t StreamTable::data_room(std::uint32_t stream_id, TunnelFrameKind kind) const {
    const bool http = kind == TunnelFrameKind::HttpBody;
    if (!http && kind != TunnelFrameKind::WsText && kind != TunnelFrameKind::WsBinary) return 0;
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    const bool takes = http ? std::holds_alternative<HttpBodySender>(it->second.sender) &&
                                  static_cast<bool>(std::get<HttpBodySender>(it->second.sender))
                            : std::holds_alternative<WsMessageSender>(it->second.sender) &&
                                  static_cast<bool>(std::get<WsMessageSender>(it->second.sender));
    if (!takes) return 0;
    return std::min(it->second.room->free(true), room_->free());
}

std::optional<ByteTicket> StreamTable::take_room(std::uint32_t stream_id, std::size_t n) {
    std::shared_ptr<ByteRoom> stream;
    {
        std::lock_guard guard(lock_);
        auto it = streams_.find(stream_id);
        // Gone with its task: the item meets a closed channel and goes with it.
        if (it == streams_.end()) return ByteTicket();
        stream = it->second.room;
    }
    return tunnel::take_room(stream, room_, n);
}

void StreamTable::clear() {
    std::unordered_map<std::uint32_t, Entry> dropped;
    {
        std::lock_guard guard(lock_);
        dropped.swap(streams_);
    }
    for (auto& [stream_id, entry] : dropped)
        if (entry.abort) entry.abort();
}

std::size_t StreamTable::size() const {
    std::lock_guard guard(lock_);
    return streams_.size();
}

bool StreamTable::contains(std::uint32_t stream_id) const {
    std::lock_guard guard(lock_);
    return streams_.contains(stream_id);
}

}  // namespace nimbra::tunnel
