// The relay's update API: GET "/api/client/update" answers with `DIR/update.json` (404 when
// it is absent, 405 for other methods) and "/downloads/NAME" with the plain file NAME of
// DIR. The relay holds no key: `nimbra-update-sign` writes update.json.
//
// Tests record every plain HTTP request and may script any answer instead: a status and a
// body, an announced length that does not match, chunked, slowly, ended early, stalled
// after the head, never answered, or a redirect.
//
//   relay->update_api().script([](const UpdateRequestRecord& r) -> std::optional<ScriptedAnswer> {
//       if (r.target == "/api/client/update") return ScriptedAnswer{.status = 500};
//       return std::nullopt;                       // the files as usual
//   });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::relay {

struct UpdateRequestRecord {
    std::string method;
    std::string target;
    std::string user_agent;
    std::string accept;
    std::optional<std::string> accept_encoding;  // none when the request had no such header
};

struct ScriptedAnswer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
    // Content-Length as sent; the body's own size when not set. Ignored when chunked.
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool never_answer = false;      // read the request, then send nothing
    bool stall_after_head = false;  // send the head, then nothing
    // Close the connection after this many bytes of the body.
    std::optional<std::size_t> end_after;
    // Send the body in pieces of this size with a pause after each (0: all at once).
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};

    static ScriptedAnswer redirect(std::string location, unsigned status = 302) {
        ScriptedAnswer answer;
        answer.status = status;
        answer.headers.emplace_back("Location", std::move(location));
        return answer;
    }
};

// One connection's byte stream, TCP or TLS, as the API writes to it.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    // Whether all bytes were written.
    virtual boost::asio::awaitable<bool> write(std::string bytes) = 0;
    // Reads and discards until the client goes.
    virtual boost::asio::awaitable<void> hold() = 0;
};

class UpdateApi {
public:
    explicit UpdateApi(std::optional<std::filesystem::path> update_dir = std::nullopt);

    // Whether a plain (not upgrade) request is for this API: its paths, or any while a
    // script is set.
    bool handles(std::string_view target) const;
    boost::asio::awaitable<void> serve(const boost::beast::http::request<boost::beast::http::string_body>& request,
                                       HttpExchange& exchange);

    // The test hooks. A script answers every plain request; nothing from it means the
    // usual answer.
    using Script = std::function<std::optional<ScriptedAnswer>(const UpdateRequestRecord&)>;
    void script(Script script);
    std::vector<UpdateRequestRecord> requests() const;
    // Waits until `count` requests were recorded: whether they were within `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    boost::asio::awaitable<void> answer(ScriptedAnswer answer, HttpExchange& exchange);
    boost::asio::awaitable<void> send_file(const std::filesystem::path& file, HttpExchange& exchange);

    std::optional<std::filesystem::path> update_dir_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    std::vector<UpdateRequestRecord> requests_;
};

}  // namespace nimbra::relay
