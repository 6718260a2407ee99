// The stream bridge: an admitted supporter's HTTP requests and WebSockets as streams of the
// PC's tunnel. Each request becomes a stream (0x10, its body as 0x12/0x13, the answer from
// 0x11/0x12/0x13), each WebSocket a stream (0x20; the 101 only after 0x21; messages and
// closes bridged). The bridge decides nothing about who gets in: the supporter's connection
// hands it a request of an admitted browser, and it reaches the PC through `TunnelLink`.
// Not for use outside the relay's library.
#pragma once

#include "net.h"
#include "supporter_http.h"
#include "supporter_pages.h"

#include "async/channel.h"
#include "tunnel/frame.h"
#include "tunnel/streams.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nimbra::relay {

// One supporter stream as the tunnel's read loop reaches it; every field under the relay's mutex.
struct StreamEntry {
    async::Sender<tunnel::TunnelFrame> frames;  // to the stream's task; reset to end its wait
    std::function<void()> abort;                // closes the browser's connection (relay thread)
    bool silent = false;                        // the PC is no longer told how it ends
};

// A session's supporter streams by id. Under the relay's mutex.
class StreamTable {
public:
    // The stream's id: the next free one, or `forced` even when a live stream has it (the
    // older one is then forgotten without a word to the PC).
    std::uint32_t add(std::shared_ptr<StreamEntry> entry, std::optional<std::uint32_t> forced);
    // The stream's entry goes, unless a newer stream took its id.
    void remove(std::uint32_t id, const std::shared_ptr<StreamEntry>& entry);
    // Where the PC's frames of the stream go; empty when there is no such stream.
    async::Sender<tunnel::TunnelFrame> sender(std::uint32_t id) const;
    // Ends the supporter's side of the stream as a 0x14 with `text` from the PC would,
    // without a word to the PC.
    void end(std::uint32_t id, std::string text);
    // The same for every stream of the session.
    void end_all();
    // Every stream's task is let go without a word (the relay's end).
    void release_all();

private:
    static void end_entry(StreamEntry& entry, std::string text);

    std::uint32_t last_ = 0;
    std::map<std::uint32_t, std::shared_ptr<StreamEntry>> entries_;
};

// What the bridge needs of the relay: the tunnel of the session a supporter is admitted to.
class TunnelLink {
public:
    struct Opened {
        std::uint32_t id = 0;
        std::uint64_t connection = 0;  // the PC's
    };
    // A new stream of the session with `entry` in its table; nothing when no PC serves it.
    virtual std::optional<Opened> open_stream(const std::string& session_id, std::shared_ptr<StreamEntry> entry) = 0;
    // The stream's entry goes (unless a newer stream took its id) and its task's wait ends.
    virtual void close_stream(const std::string& session_id, std::uint32_t id,
                              const std::shared_ptr<StreamEntry>& entry) = 0;
    // To the PC's connection, waiting for room: a long tunnel queue holds the supporter back.
    // false when the connection is gone.
    virtual asio::awaitable<bool> to_pc(std::uint64_t connection, tunnel::TunnelFrame frame) = 0;
    // A supporter's WebSocket of the session opened (+1) or ended (-1); the PC hears the count.
    virtual void count_viewers(const std::string& session_id, int change) = 0;

protected:
    ~TunnelLink() = default;
};

class StreamBridge {
public:
    // `mutex` is the relay's, over every `StreamEntry`.
    StreamBridge(TunnelLink& link, std::mutex& mutex) : link_(link), mutex_(mutex) {}

    // One HTTP request of an admitted browser: whether its connection may carry another.
    template <class Stream>
    asio::awaitable<bool> forward_http(Stream& stream, beast::flat_buffer& buffer, HeaderParser header,
                                       SupporterTarget where, std::string session_id);

    // One WebSocket of an admitted browser, answered once the PC's side is open, until either side ends it.
    template <class Ws>
    asio::awaitable<void> forward_ws(Ws& ws, HeaderParser header, SupporterTarget where, std::string session_id);

private:
    struct OpenStream {
        std::uint32_t id = 0;
        std::uint64_t connection = 0;
        std::shared_ptr<StreamEntry> entry;
        std::string session_id;
    };

    struct Exchange {
        bool upload_done = false;    // the whole request body went to the PC
        bool response_done = false;  // nothing more goes to the browser
        bool complete = false;       // the browser got a whole answer
        bool left = false;           // the browser went away
    };

    // A new stream of the session, its frames to `frames`, `abort` closing the browser's
    // connection; nothing when the PC is not connected.
    std::optional<OpenStream> open_stream(const std::string& session_id, async::Sender<tunnel::TunnelFrame> frames,
                                          std::function<void()> abort);
    void close_stream(const OpenStream& o);
    bool silent(const OpenStream& o);
    // The wait of the stream's other direction ends.
    void end_wait(const OpenStream& o);

    // Tells the PC that the supporter's side of a stream is gone, unless the relay itself ended it.
    asio::awaitable<void> tell_pc(const OpenStream& o, tunnel::TunnelFrame frame);

    template <class Stream>
    asio::awaitable<void> upload(Stream& stream, beast::flat_buffer& buffer, HeaderParser header, OpenStream o,
                                 Exchange& x);

    template <class Stream>
    asio::awaitable<void> download(Stream& stream, async::Receiver<tunnel::TunnelFrame>& frames, Exchange& x,
                                   bool head_method, bool keep_alive, Language language);

    static void fill_response(http::response<http::buffer_body>& res, const tunnel::HttpResponseHead& head,
                              bool head_method, bool keep_alive);

    static tunnel::TunnelFrame close_frame(std::uint32_t id, std::optional<tunnel::WsClosePayload> close);

    template <class Ws>
    asio::awaitable<void> browser_to_pc(Ws& ws, OpenStream o, bool& pc_closed);

    template <class Ws>
    asio::awaitable<void> pc_to_browser(Ws& ws, async::Receiver<tunnel::TunnelFrame>& frames, bool& pc_closed);

    TunnelLink& link_;
    std::mutex& mutex_;
};

}  // namespace nimbra::relay
