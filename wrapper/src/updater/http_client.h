// The HTTP client of the update check and the package download: libcurl's easy interface
// run on a blocking pool, the body handed to the awaiting task chunk by chunk. Redirects
// are followed here, not by curl, so that every hop gets its own proxy and its own checks.
//
//   auto client = update_http_client(std::chrono::seconds(12));
//   auto response = co_await client->get(url);        // the head, after redirects
//   if (response) while (auto chunk = co_await response->next_chunk(); chunk && *chunk) ...
//
// Dropping the response (or the task awaiting it) aborts the transfer through curl's
// progress callback; the pool's thread lets go of it soon after.
#pragma once

#include "common/blocking.h"
#include "common/result.h"
#include "net/url.h"
#include "platform/environment.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::updater {

// "nimbra-support/" and the application version.
std::string update_user_agent();

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);
// "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(unsigned status);

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // From sending the first request until the last byte of the body, redirects included.
    std::chrono::milliseconds total_timeout = std::chrono::seconds(12);
    unsigned max_redirects = 10;
    // Certificates trusted besides the built-in roots (PEM); only tests set it.
    std::string extra_root_pem;
    // Where the proxy variables are read; the process's own by default.
    const platform::Environment* environment = &platform::process_environment();
    // The pool the transfers block on; a shared one of the updater's by default.
    std::shared_ptr<common::BlockingPool> pool;
};

inline HttpClientSettings settings_with_timeout(std::chrono::milliseconds total_timeout) {
    HttpClientSettings settings;
    settings.total_timeout = total_timeout;
    return settings;
}

// Decides whether a redirect to `next` may be followed; a refusal ends the request.
using RedirectCheck = std::function<bool(const net::Url& next)>;

class HttpResponse {
public:
    struct State;
    explicit HttpResponse(std::shared_ptr<State> state);
    ~HttpResponse();  // aborts a transfer still running
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;

    unsigned status() const;
    // The body length the head announced (Content-Length), when known exactly.
    std::optional<std::uint64_t> content_length() const;
    // The URL that answered, after redirects.
    const std::string& url() const;

    // The next piece of the body; nothing at its end; a failure when the transfer broke off
    // or ran out of time.
    boost::asio::awaitable<common::Result<std::optional<std::string>>> next_chunk();

private:
    std::shared_ptr<State> state_;
};

class UpdateHttpClient {
public:
    explicit UpdateHttpClient(HttpClientSettings settings);

    // One GET of `url` with the client's headers only; the response once its head (after
    // any redirects) has arrived. Fails when no head arrives: a bad URL, name resolution,
    // connection, TLS, the time-outs, more redirects than allowed, a redirect to a scheme
    // other than http and https, or one `check` refuses.
    boost::asio::awaitable<common::Result<HttpResponse>> get(std::string url, RedirectCheck check = {});

    const HttpClientSettings& settings() const { return settings_; }

private:
    HttpClientSettings settings_;
};

// A client with the update settings and the given total time-out. Fails with "HTTP-Client
// für Update-Prüfung konnte nicht initialisiert werden" when curl cannot be set up.
common::Result<std::shared_ptr<UpdateHttpClient>> update_http_client(std::chrono::milliseconds total_timeout);
common::Result<std::shared_ptr<UpdateHttpClient>> update_http_client(HttpClientSettings settings);

// The proxy for one request to `url`, from HTTP_PROXY/HTTPS_PROXY/ALL_PROXY and NO_PROXY
// (each also in lower case); none for a direct connection.
std::optional<net::Url> update_proxy_for(const net::Url& url, const platform::Environment& environment);

}  // namespace nimbra::updater
