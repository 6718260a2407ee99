#include "files/files_routes.h"

#include "common/path_text.h"
#include "files/download.h"
#include "files/paths.h"
#include "http/query.h"
#include "platform/files.h"
#include "platform/system.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace pylk::files {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Response;

constexpr std::size_t max_listed = 5000;

std::string query_value(const http::Request& request, std::string_view key, std::string fallback = {}) {
    return http::query_param(request.query(), key).value_or(std::move(fallback));
}

Response json_response(const nlohmann::json& body) {
    auto response = http::text_response(200, "application/json", body.dump());
    return response;
}

// The listing of a folder, or the refusal. Blocking.
Response list_folder(const FilesConfig& config, const std::string& path_text) {
    const auto root = current_root(config);
    const bool is_upload_dir = path_text == config.upload_dir;
    auto resolved = resolve_path(root, path_text, !is_upload_dir);
    if (auto* refusal = std::get_if<Response>(&resolved)) return std::move(*refusal);
    const auto& folder = std::get<std::filesystem::path>(resolved);

    nlohmann::json entries = nlohmann::json::array();
    auto names = platform::folder_names(folder);
    if (!names) {
        bool missing = !platform::file_info(folder, false);
        if (!(missing && is_upload_dir)) return json_error(404, "not a folder");
    } else {
        for (const auto& name : *names) {
            if (name.starts_with(".")) continue;
            auto entry_path = folder / common::path_from_utf8(name);
            auto info = platform::file_info(entry_path, true);
            if (!info) continue;
            auto own = platform::file_info(entry_path, false);
            if (own && own->kind == platform::FileKind::link) {
                auto target = platform::canonical_path(entry_path);
                if (!target || !inside_root(root, target.value())) continue;
            }
            if (info->kind != platform::FileKind::folder && info->kind != platform::FileKind::regular) continue;
            entries.push_back({{"dir", info->kind == platform::FileKind::folder},
                               {"mtime", static_cast<std::uint64_t>(std::max<std::int64_t>(info->mtime_ms, 0))},
                               {"name", http::utf8_lossy(name)},
                               {"size", info->size}});
            if (entries.size() >= max_listed) break;
        }
    }
    nlohmann::json body = {{"entries", std::move(entries)}, {"path", relative_text(root, folder)}};
    auto response = json_response(body);
    response.headers.set(bhttp::field::cache_control, "no-store");
    return response;
}

// The body of a single-file download: exactly the length announced in its header. A
// file that shrinks or fails to read aborts the response, so the browser never keeps
// a short file as a finished download.
http::BodyProducer file_stream(std::shared_ptr<common::BlockingPool> pool, std::shared_ptr<platform::OpenFile> file,
                               std::uint64_t length) {
    return [pool, file, length](http::BodyWriter& writer) -> asio::awaitable<void> {
        std::uint64_t sent = 0;
        while (sent < length) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(download_chunk, length - sent));
            auto read = [file, want]() -> common::Result<std::string> {
                std::string buffer(want, '\0');
                auto n = file->read(buffer.data(), want);
                if (!n) return common::make_error(n.error());
                buffer.resize(*n);
                return buffer;
            };
            auto chunk = *co_await run_blocking(*pool, std::move(read));
            if (!chunk) throw std::runtime_error("reading the download failed: " + chunk.error());
            if (chunk->empty()) throw std::runtime_error("the downloaded file became shorter while it was sent");
            sent += chunk->size();
            if (co_await writer.write(asio::buffer(*chunk))) co_return;
        }
    };
}

}  // namespace

http::Handler list_handler(FilesContext context) {
    return [context](http::Request& request) -> asio::awaitable<Response> {
        const auto& config = *context.config;
        if (!config.upload && !config.download) co_return json_error(403, "file transfer is disabled");
        std::string path_text = query_value(request, "path");
        auto list = [&config, path_text] { return list_folder(config, path_text); };
        co_return *co_await run_blocking(*context.pool, std::move(list));
    };
}

http::Handler download_handler(FilesContext context) {
    return [context](http::Request& request) -> asio::awaitable<Response> {
        const auto& config = *context.config;
        if (!config.download) co_return json_error(403, "downloads are disabled");
        std::string path_text = query_value(request, "path");

        struct Found {
            std::optional<Response> refusal;
            std::filesystem::path path;
            bool folder = false;
            std::shared_ptr<platform::OpenFile> file;
            std::uint64_t length = 0;
        };
        auto find = [&config, path_text] {
            Found f;
            auto resolved = resolve_path(current_root(config), path_text, true);
            if (auto* refusal = std::get_if<Response>(&resolved)) {
                f.refusal = std::move(*refusal);
                return f;
            }
            f.path = std::get<std::filesystem::path>(resolved);
            auto info = platform::file_info(f.path, true);
            if (info && info->kind == platform::FileKind::folder) {
                f.folder = true;
                return f;
            }
            auto opened = platform::open_for_reading(f.path);
            if (!opened) {
                bool special = info && info->kind == platform::FileKind::other;
                f.refusal = special ? json_error(400, "not a file") : json_error(404, "not found");
                return f;
            }
            if (opened->info.kind != platform::FileKind::regular) {
                f.refusal = json_error(400, "not a file");
                return f;
            }
            f.file = std::move(opened->file);
            f.length = opened->info.size;
            return f;
        };
        Found found = *co_await run_blocking(*context.pool, std::move(find));
        if (found.refusal) co_return std::move(*found.refusal);

        std::string name = http::utf8_lossy(common::path_to_utf8(found.path.filename()));
        if (name.empty()) name = "Home";
        if (found.folder) co_return zip_download(context.pool, found.path, name);

        Response response;
        response.status = 200;
        response.headers = content_disposition("application/octet-stream", name);
        response.body_length = found.length;
        response.body = file_stream(context.pool, std::move(found.file), found.length);
        co_return response;
    };
}

}  // namespace pylk::files

namespace pylk {

http::Router files_routes(files::FilesContext context) {
    if (!context.pool) context.pool = std::make_shared<common::BlockingPool>();
    http::Router router;
    router.route("GET", "/files/list", files::list_handler(context));
    router.route("GET", "/files/download", files::download_handler(context));
    router.route("PUT", "/files/upload", files::upload_handler(context));
    return router;
}

}  // namespace pylk
