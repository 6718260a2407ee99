// The pages our relay shows supporters itself (waiting, declined, refusals, failures), in
// the language the browser prefers of German and English, German when it prefers neither
// (everything the PC's user sees is German too).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

namespace nimbra::relay {

enum class Language { de, en };

// From the request's Accept-Language: English only when the browser ranks it above German.
Language page_language(const boost::beast::http::fields& request);

enum class Page {
    not_found,             // 404: no session path
    moved,                 // 308: "/s/<code>" without its slash
    unknown_session,       // 404: no session has this code
    no_pc,                 // 503: the session's PC is not connected (the page retries)
    waiting,               // 200: the user at the PC is asked (the page retries)
    declined,              // 403
    not_admitted,          // 403: a WebSocket of a browser the user has not admitted
    rate_limited,          // 429: the client's budget is spent
    already_waiting,       // 429: this client's request already waits for the user
    too_many_waiting,      // 429: too many requests wait for the user
    too_many_connections,  // 503: the session has too many supporters' connections
    bad_request,           // 400: an address that is not UTF-8
    pc_gone,               // 502: the PC's connection went while the request began
    stream_ended,          // 502: the stream ended before the PC answered
    pc_unreadable,         // 502: the PC's answer could not be read
    pc_no_answer,          // 502: the PC ended the stream without an answer
    pc_error,              // 502: the PC's error, its own words as `detail`
};

// A short page of the relay's own (HTML), never cached. `detail` (the PC's words) is shown
// as it came; with `refresh_seconds` the browser loads the page again after that long.
boost::beast::http::response<boost::beast::http::string_body> relay_page(Page page, Language language, bool keep_alive,
                                                                         unsigned refresh_seconds = 0,
                                                                         std::string_view detail = {});

}  // namespace nimbra::relay
