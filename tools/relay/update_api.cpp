#include "update_api.h"

#include "common/path_text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace nimbra::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view update_path = "/api/client/update";
constexpr std::string_view downloads_prefix = "/downloads/";
constexpr std::size_t file_piece = 256 * 1024;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// A file name of the update folder: letters, digits, '.', '-' and '_', never "." or "..".
bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::string head_text(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(http::obsolete_reason(http::int_to_status(status))));
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

ScriptedAnswer plain(unsigned status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Type", "text/plain");
    return answer;
}

}  // namespace

UpdateApi::UpdateApi(std::optional<std::filesystem::path> update_dir) : update_dir_(std::move(update_dir)) {}

bool UpdateApi::handles(std::string_view target) const {
    {
        std::lock_guard lock(mutex_);
        if (script_) return true;
    }
    if (!update_dir_) return false;
    const std::string_view path = path_of(target);
    return path == update_path || path.starts_with(downloads_prefix);
}

void UpdateApi::script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<UpdateRequestRecord> UpdateApi::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool UpdateApi::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

asio::awaitable<void> UpdateApi::serve(const http::request<http::string_body>& request, HttpExchange& exchange) {
    UpdateRequestRecord record{std::string(request.method_string()), std::string(request.target()),
                               std::string(request[http::field::user_agent]), std::string(request[http::field::accept]),
                               std::nullopt};
    if (request.find(http::field::accept_encoding) != request.end())
        record.accept_encoding = std::string(request[http::field::accept_encoding]);
    Script script;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
        script = script_;
    }
    changed_.notify_all();
    if (script) {
        if (auto scripted = script(record)) {
            ScriptedAnswer chosen = std::move(*scripted);
            auto answering = answer(std::move(chosen), exchange);
            co_await std::move(answering);
            co_return;
        }
    }
    const std::string_view path = path_of(record.target);
    if (!update_dir_ || (path != update_path && !path.starts_with(downloads_prefix))) {
        ScriptedAnswer missing = plain(404, "not found\n");
        auto answering = answer(std::move(missing), exchange);
        co_await std::move(answering);
        co_return;
    }
    if (request.method() != http::verb::get) {
        ScriptedAnswer refusal = plain(405, "method not allowed\n");
        refusal.headers.emplace_back("Allow", "GET");
        auto answering = answer(std::move(refusal), exchange);
        co_await std::move(answering);
        co_return;
    }
    std::filesystem::path file;
    if (path == update_path) {
        file = *update_dir_ / "update.json";
    } else {
        const std::string_view name = path.substr(downloads_prefix.size());
        if (!is_plain_name(name)) {
            ScriptedAnswer missing = plain(404, "not found\n");
            auto answering = answer(std::move(missing), exchange);
            co_await std::move(answering);
            co_return;
        }
        file = *update_dir_ / common::path_from_utf8(name);
    }
    co_await send_file(file, exchange);
}

asio::awaitable<void> UpdateApi::send_file(const std::filesystem::path& file, HttpExchange& exchange) {
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(file, ec);
    const auto size = regular ? std::filesystem::file_size(file, ec) : 0;
    std::ifstream in(file, std::ios::binary);
    if (!regular || ec || !in) {
        ScriptedAnswer missing = plain(404, "not found\n");
        auto answering = answer(std::move(missing), exchange);
        co_await std::move(answering);
        co_return;
    }
    const std::string content_type = file.extension() == ".json" ? "application/json" : "application/octet-stream";
    std::string head = head_text(200, {{"Content-Type", content_type}, {"Content-Length", std::to_string(size)}});
    auto sending_head_written = exchange.write(std::move(head));
    const bool head_written = co_await std::move(sending_head_written);
    if (!head_written) co_return;
    std::string piece(file_piece, '\0');
    std::uintmax_t left = size;
    while (left > 0) {
        in.read(piece.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(left, piece.size())));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) co_return;  // the file shrank: the client sees the body end early
        left -= n;
        std::string bytes = piece.substr(0, n);
        auto sending_written = exchange.write(std::move(bytes));
        const bool written = co_await std::move(sending_written);
        if (!written) co_return;
    }
}

asio::awaitable<void> UpdateApi::answer(ScriptedAnswer answer, HttpExchange& exchange) {
    if (answer.never_answer) {
        co_await exchange.hold();
        co_return;
    }
    auto headers = answer.headers;
    if (answer.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    else headers.emplace_back("Content-Length", std::to_string(answer.content_length.value_or(answer.body.size())));
    std::string head = head_text(answer.status, headers);
    auto sending_head_written = exchange.write(std::move(head));
    const bool head_written = co_await std::move(sending_head_written);
    if (!head_written) co_return;
    if (answer.stall_after_head) {
        co_await exchange.hold();
        co_return;
    }
    std::string_view body = answer.body;
    if (answer.end_after && *answer.end_after < body.size()) body = body.substr(0, *answer.end_after);
    const std::size_t piece = answer.piece ? answer.piece : std::max<std::size_t>(body.size(), 1);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string_view part = body.substr(at, piece);
        std::string bytes = answer.chunked ? fmt::format("{:x}\r\n{}\r\n", part.size(), part) : std::string(part);
        auto sending_written = exchange.write(std::move(bytes));
        const bool written = co_await std::move(sending_written);
        if (!written) co_return;
        if (answer.pause.count() > 0) {
            timer.expires_after(answer.pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    if (answer.chunked && !answer.end_after) {
        std::string last = "0\r\n\r\n";
        auto sending_written = exchange.write(std::move(last));
        const bool written = co_await std::move(sending_written);
        (void)written;
    }
}

}  // namespace nimbra::relay
