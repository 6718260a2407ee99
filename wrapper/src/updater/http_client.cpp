#include "updater/http_client.h"

#include "common/doorbell.h"
#include "common/text.h"
#include "nimbra/version.h"
#include "proxy_connect/proxy.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace nimbra::tunnel {
std::string_view builtin_root_certificates();  // the embedded bundle
}

namespace nimbra::updater {
namespace {

namespace asio = boost::asio;
using common::make_error;
using Clock = std::chrono::steady_clock;

// How much of the body may wait for the task before the transfer holds still.
constexpr std::size_t queue_limit = 1024 * 1024;
constexpr long receive_buffer_size = 256 * 1024;

struct Phrase {
    unsigned code;
    std::string_view text;
};
constexpr std::array<Phrase, 63> phrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::shared_ptr<common::BlockingPool> shared_pool() {
    // Never destroyed: a transfer still winding down at exit must not be joined then.
    static auto* pool = new std::shared_ptr<common::BlockingPool>(std::make_shared<common::BlockingPool>(8));
    return *pool;
}

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string curl_failure(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += std::string(": ") + detail;
    return text;
}

// "<name>:" at the start of a header line, in any letter case: the value after it, trimmed.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    if (common::to_lower_ascii(line.substr(0, name.size())) != name) return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

std::string update_user_agent() { return "nimbra-support/" + std::string(nimbra::version_text()); }

std::string_view reason_phrase(unsigned status) {
    auto it = std::find_if(phrases.begin(), phrases.end(), [status](const Phrase& p) { return p.code == status; });
    return it == phrases.end() ? std::string_view("<unknown status code>") : it->text;
}

std::string status_text(unsigned status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::optional<net::Url> update_proxy_for(const net::Url& url, const platform::Environment& environment) {
    using State = platform::EnvValue::State;
    std::string bypass;
    if (auto upper = environment.get("NO_PROXY"); upper.state == State::value) bypass = upper.text;
    else if (auto lower = environment.get("no_proxy"); lower.state == State::value) bypass = lower.text;
    if (proxy_connect::no_proxy_matches(url.host, bypass)) return std::nullopt;
    static constexpr std::array<std::string_view, 4> secure{"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    static constexpr std::array<std::string_view, 4> plain{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (std::string_view name : url.scheme == "https" ? secure : plain) {
        auto value = environment.get(name);
        if (value.state != State::value) continue;
        if (auto proxy = proxy_connect::normalize_proxy_url(value.text)) return proxy;
    }
    return std::nullopt;
}

// What the transfer on the pool and the awaiting task share.
struct HttpResponse::State {
    explicit State(asio::any_io_executor executor) : bell(std::make_unique<common::Doorbell>(std::move(executor))) {}

    // The awaiting task's bell. It holds the task's executor, so it goes with the task (in
    // `cancel`), never with a transfer that winds down on the pool later.
    std::unique_ptr<common::Doorbell> bell;
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::condition_variable room;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    bool head = false;      // the final head has arrived
    bool finished = false;  // the transfer is over
    std::optional<common::Error> failure;
    unsigned status = 0;
    std::optional<std::uint64_t> length;
    std::string url;

    void cancel() {
        cancelled = true;
        std::unique_ptr<common::Doorbell> gone;
        std::lock_guard lock(mutex);
        gone = std::move(bell);
        room.notify_all();
    }
    // Under `mutex`.
    void ring() {
        if (bell) bell->ring();
    }
};

namespace {

// One transfer with all its hops, run on a pool thread.
class Transfer {
public:
    Transfer(std::shared_ptr<HttpResponse::State> state, HttpClientSettings settings, std::string url,
             RedirectCheck check)
        : state_(std::move(state)), settings_(std::move(settings)), url_(std::move(url)), check_(std::move(check)) {}

    void run() {
        auto failure = perform_all();
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        if (failure) state_->failure = std::move(failure);
        state_->ring();
    }

private:
    // Header lines of the current hop.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto& self = *static_cast<Transfer*>(self_ptr);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            self.location_.reset();
            self.length_.reset();
            self.chunked_ = false;
            return n;
        }
        if (line != "\r\n" && line != "\n") {
            if (auto v = header_value(line, "location")) self.location_ = std::move(*v);
            if (auto v = header_value(line, "content-length")) {
                if (!v->empty() && v->size() <= 19 && v->find_first_not_of("0123456789") == std::string::npos)
                    self.length_ = std::stoull(*v);
            }
            if (auto v = header_value(line, "transfer-encoding")) {
                if (common::to_lower_ascii(*v).find("chunked") != std::string::npos) self.chunked_ = true;
            }
            return n;
        }
        long status = 0;
        curl_easy_getinfo(self.curl_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return n;  // an interim answer; the real head follows
        if (is_redirect(status) && self.location_) {
            self.redirect_ = true;
            return 0;  // its body is of no interest: end this hop here
        }
        std::lock_guard lock(self.state_->mutex);
        self.state_->head = true;
        self.state_->status = static_cast<unsigned>(status);
        if (!self.chunked_) self.state_->length = self.length_;
        self.state_->url = self.current_;
        self.state_->ring();
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto& self = *static_cast<Transfer*>(self_ptr);
        const std::size_t n = size * count;
        auto& state = *self.state_;
        std::unique_lock lock(state.mutex);
        state.room.wait(lock, [&] { return state.cancelled || state.queued < queue_limit; });
        if (state.cancelled) return 0;
        state.chunks.emplace_back(data, n);
        state.queued += n;
        state.ring();
        return n;
    }

    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self_ptr)->state_->cancelled ? 1 : 0;
    }

    std::optional<common::Error> perform_all() {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
        if (!handle) return make_error("request not sent", "curl_easy_init failed");
        curl_ = handle.get();
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept: */*"),
                                                                            &curl_slist_free_all);
        std::string roots(tunnel::builtin_root_certificates());
        if (!settings_.extra_root_pem.empty()) roots += "\n" + settings_.extra_root_pem;
        curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
        const std::string agent = update_user_agent();
        char detail[CURL_ERROR_SIZE] = {};

        auto parsed = net::parse_url(url_);
        if (!parsed) return make_error("request not sent", "invalid URL: " + parsed.error());
        const auto deadline = Clock::now() + settings_.total_timeout;
        for (unsigned hop = 0;; ++hop) {
            if (state_->cancelled) return make_error("request not sent", "abandoned");
            if (parsed->scheme != "http" && parsed->scheme != "https")
                return make_error("request not sent", "unsupported scheme " + parsed->scheme);
            current_ = parsed->href();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return make_error("request not sent", "timed out");
            const auto proxy = update_proxy_for(*parsed, *settings_.environment);
            const std::string proxy_text = proxy ? proxy->href() : std::string();

            curl_easy_reset(curl_);
            detail[0] = 0;
            redirect_ = false;
            location_.reset();
            curl_easy_setopt(curl_, CURLOPT_URL, current_.c_str());
            curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail);
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
            curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            curl_easy_setopt(curl_, CURLOPT_PROXY, proxy_text.c_str());
            curl_easy_setopt(curl_, CURLOPT_NOPROXY, "");
            curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(curl_, CURLOPT_PROXY_CAINFO_BLOB, &blob);
            curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, receive_buffer_size);
            curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
            curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
            curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
            curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
            curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);

            const CURLcode code = curl_easy_perform(curl_);
            if (state_->cancelled) return make_error("request not sent", "abandoned");
            if (!redirect_) {
                if (code == CURLE_OK) return std::nullopt;
                return make_error("transfer failed", curl_failure(code, detail));
            }
            if (hop + 1 > settings_.max_redirects)
                return make_error("request not sent",
                                  "more than " + std::to_string(settings_.max_redirects) + " redirects");
            auto next = resolve(*location_);
            if (!next) return next.error_value();
            if (check_ && !check_(*next))
                return make_error("request not sent", "redirect to " + next->href() + " refused");
            parsed = std::move(next);
        }
    }

    // The redirect's Location against the URL that sent it, as a browser resolves it.
    common::Result<net::Url> resolve(const std::string& location) const {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
        if (!url || curl_url_set(url.get(), CURLUPART_URL, current_.c_str(), 0) != CURLUE_OK ||
            curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return make_error("request not sent", "invalid redirect location " + location);
        char* text = nullptr;
        if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
            return make_error("request not sent", "invalid redirect location " + location);
        std::string joined(text);
        curl_free(text);
        auto parsed = net::parse_url(joined);
        if (!parsed) return make_error("request not sent", "invalid redirect location " + location);
        if (parsed->scheme != "http" && parsed->scheme != "https")
            return make_error("request not sent", "redirect to the scheme " + parsed->scheme);
        return parsed;
    }

    std::shared_ptr<HttpResponse::State> state_;
    HttpClientSettings settings_;
    std::string url_;
    RedirectCheck check_;
    CURL* curl_ = nullptr;
    std::string current_;
    std::optional<std::string> location_;
    std::optional<std::uint64_t> length_;
    bool chunked_ = false;
    bool redirect_ = false;
};

// Cancels the transfer unless the response took it over.
struct CancelUnlessKept {
    std::shared_ptr<HttpResponse::State> state;
    ~CancelUnlessKept() {
        if (state) state->cancel();
    }
};

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::~HttpResponse() {
    if (state_) state_->cancel();
}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        if (state_) state_->cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

unsigned HttpResponse::status() const { return state_->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return state_->length; }
const std::string& HttpResponse::url() const { return state_->url; }

asio::awaitable<common::Result<std::optional<std::string>>> HttpResponse::next_chunk() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->chunks.empty()) {
                std::string chunk = std::move(state_->chunks.front());
                state_->chunks.pop_front();
                state_->queued -= chunk.size();
                state_->room.notify_all();
                co_return std::optional<std::string>(std::move(chunk));
            }
            if (state_->finished) {
                if (state_->failure) co_return *state_->failure;
                co_return std::optional<std::string>();
            }
        }
        co_await state_->bell->async_wait(asio::use_awaitable);
    }
}

UpdateHttpClient::UpdateHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
    if (!settings_.pool) settings_.pool = shared_pool();
}

asio::awaitable<common::Result<HttpResponse>> UpdateHttpClient::get(std::string url, RedirectCheck check) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<HttpResponse::State>(executor);
    CancelUnlessKept guard{state};
    auto transfer = std::make_shared<Transfer>(state, settings_, std::move(url), std::move(check));
    asio::post(settings_.pool->executor(), [transfer] { transfer->run(); });
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->head) break;
            if (state->finished) {
                common::Error failure =
                    state->failure.value_or(make_error("no response", "the transfer ended without a head"));
                co_return failure;
            }
        }
        co_await state->bell->async_wait(asio::use_awaitable);
    }
    guard.state.reset();
    co_return HttpResponse(std::move(state));
}

common::Result<std::shared_ptr<UpdateHttpClient>> update_http_client(HttpClientSettings settings) {
    if (!curl_ready())
        return make_error("HTTP-Client für Update-Prüfung konnte nicht initialisiert werden",
                          "curl_global_init failed");
    return std::make_shared<UpdateHttpClient>(std::move(settings));
}

common::Result<std::shared_ptr<UpdateHttpClient>> update_http_client(std::chrono::milliseconds total_timeout) {
    return update_http_client(settings_with_timeout(total_timeout));
}

}  // namespace nimbra::updater
