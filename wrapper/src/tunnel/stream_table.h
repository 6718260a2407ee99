// The open supporter streams of one relay connection, by the relay's stream id. The session
// and every forwarding task of the connection share the table; its lock is held for one
// operation only, never while anything waits.
//
// Each entry carries the sending end of its stream's channel (the request body of an HTTP
// stream, the messages for a local WebSocket) and an identity of its own, so that a task
// whose stream id was reused by the relay removes only the entry it inserted, never the
// newer stream's. An entry may also carry an abort action: the stream's task sets it, and
// an abort runs it outside the lock, so the local connection behind the stream is closed at
// once instead of running on.
//
// An entry leaves the table only when its task ends or when it is aborted: whatever the
// relay sends (a stream opened again under an id in use, the end of a WebSocket's "body",
// a close that the local server never answers), every live local connection stays where
// `clear`, the withdrawal of access, reaches it.
#pragma once

#include "async/channel.h"
#include "tunnel/byte_room.h"
#include "tunnel/streams.h"
#include "tunnel/viewers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace nimbra::tunnel {

inline constexpr std::size_t http_body_channel_capacity = 64;
inline constexpr std::size_t ws_message_channel_capacity = 256;
// The bytes of the relay's data that wait for the local side (see byte_room.h): per stream,
// where a stream that holds nothing takes one item of any size (two of the largest messages
// pylk's page sends, 15 MiB clipboard images, fit at once), and per connection, which holds
// the largest frame the relay may send.
inline constexpr std::size_t stream_data_room = 32 * 1024 * 1024;
inline constexpr std::size_t connection_data_room = 64 * 1024 * 1024;

// One piece of a request body, made from the relay's 0x12 frame.
struct HttpBodyChunk {
    std::string data;
    ByteTicket held{};  // its room, given back once the piece is written or dropped
};

// One message for the local WebSocket, made from the relay's 0x22, 0x23 and 0x24 frames.
struct WsMessage {
    enum class Kind { text, binary, close };
    Kind kind = Kind::binary;
    std::string data;                     // text or binary content
    std::optional<WsClosePayload> close;  // a close message: its code and reason, when it has them
    ByteTicket held{};                    // as for a body chunk
};

using HttpBodySender = async::Sender<HttpBodyChunk>;
using HttpBodyReceiver = async::Receiver<HttpBodyChunk>;
using WsMessageSender = async::Sender<WsMessage>;
using WsMessageReceiver = async::Receiver<WsMessage>;

enum class StreamKind { http, ws };

using StreamEntryId = std::uint64_t;

class StreamTable {
public:
    using Abort = std::function<void()>;

    // `viewers`: where the connection's WebSocket streams count themselves; none: nowhere.
    explicit StreamTable(std::shared_ptr<ViewerTally> viewers = nullptr) : viewers_(std::move(viewers)) {}
    const std::shared_ptr<ViewerTally>& viewers() const { return viewers_; }

    // Puts the entry under `stream_id`; an entry already there, of either kind, is aborted:
    // the relay can no longer name it. Returns the new entry's identity.
    StreamEntryId insert(std::uint32_t stream_id, HttpBodySender sender);
    StreamEntryId insert(std::uint32_t stream_id, WsMessageSender sender);

    // Sets the abort action of the entry `id`, when it is still in the table. Returns false
    // when it is gone (removed, replaced, cleared): the caller then aborts by itself.
    bool set_abort(std::uint32_t stream_id, StreamEntryId id, Abort abort);

    // Drops the entry under the id only when it is the entry `id` (its task ending).
    void remove_own(std::uint32_t stream_id, StreamEntryId id);
    // Drops the entry under the id and runs its abort action.
    void abort(std::uint32_t stream_id);
    // The relay's end of a request body: the body's channel ends (once no delivery to it is
    // under way) but an HTTP entry stays until its task ends, so that a later abort still
    // reaches the stream whose response is running. A WebSocket has no body to end: its
    // entry is aborted.
    void end_body(std::uint32_t stream_id);
    // The relay's close of a WebSocket: takes the entry's sender out, for the close message,
    // and leaves the entry (no further message reaches it) until the task ends, so that the
    // close answer is awaited where an abort still reaches it. An HTTP entry is aborted.
    std::optional<WsMessageSender> close_ws(std::uint32_t stream_id);

    // A further sending end of the entry's channel when the entry is of that kind, else none.
    std::optional<HttpBodySender> copy_http_sender(std::uint32_t stream_id) const;
    std::optional<WsMessageSender> copy_ws_sender(std::uint32_t stream_id) const;

    // How many bytes a data frame of `kind` (0x12, 0x22, 0x23) for the stream may bring now:
    // 0 when no entry of that kind takes data, else the room of the stream and the connection.
    std::size_t data_room(std::uint32_t stream_id, TunnelFrameKind kind) const;
    // `n` bytes of that room for an item of the stream's channel; none when they do not fit,
    // an empty ticket when the entry is gone.
    std::optional<ByteTicket> take_room(std::uint32_t stream_id, std::size_t n);
    // What the connection's streams hold now.
    std::size_t data_held() const { return room_->held(); }

    // Drops every entry and runs every abort action.
    void clear();

    std::size_t size() const;
    bool contains(std::uint32_t stream_id) const;

private:
    struct Entry {
        StreamEntryId id = 0;
        std::variant<HttpBodySender, WsMessageSender> sender;
        Abort abort;
        std::shared_ptr<ByteRoom> room = std::make_shared<ByteRoom>(stream_data_room);
    };
    StreamEntryId put(std::uint32_t stream_id, std::variant<HttpBodySender, WsMessageSender> sender);
    Entry take(std::uint32_t stream_id, std::optional<StreamEntryId> only);

    const std::shared_ptr<ViewerTally> viewers_;
    const std::shared_ptr<ByteRoom> room_ = std::make_shared<ByteRoom>(connection_data_room);
    mutable std::mutex lock_;  // "streams lock"
    std::unordered_map<std::uint32_t, Entry> streams_;
    StreamEntryId next_id_ = 1;
};

using SharedStreamTable = std::shared_ptr<StreamTable>;

}  // namespace nimbra::tunnel
