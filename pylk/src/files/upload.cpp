#include "common/log.h"
#include "common/path_text.h"
#include "files/download.h"
#include "files/files_routes.h"
#include "files/paths.h"
#include "platform/files.h"
#include "platform/system.h"
#include "server/query.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace pylk::files {
namespace {

namespace asio = boost::asio;
using http::Response;

std::atomic<std::uint64_t> upload_counter{0};

constexpr std::size_t max_name_bytes = 255;

// The hidden name the upload is written under. A long name is shortened (at a
// character boundary) so that the temporary name still fits the file system's limit;
// the saved file gets the full name.
std::string temporary_name(const std::string& name, std::uint64_t counter) {
    std::string tail = "." + std::to_string(platform::process_id()) + "-" + std::to_string(counter) + ".part";
    std::string_view part = name;
    const std::size_t room = max_name_bytes - 1 - tail.size();
    if (part.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
        part = part.substr(0, cut);
    }
    return "." + std::string(part) + tail;
}

// Removes the temporary file unless it was saved, also when the request is dropped
// halfway (the client went away while the handler waited).
struct PartFile {
    std::filesystem::path path;
    std::unique_ptr<platform::OpenFile> file;
    bool kept = false;
    void discard() {
        file.reset();
        platform::remove_file(path);
        kept = true;
    }
    ~PartFile() {
        file.reset();
        if (!kept && !path.empty()) platform::remove_file(path);
    }
};

struct Target {
    std::optional<Response> refusal;
    std::filesystem::path folder;
    std::filesystem::path root;
};

// Creates the upload folder one level at a time, each level checked before anything
// is made below it: a link on the way must not lead pylk to write outside the root.
std::optional<Response> make_upload_folder(const std::filesystem::path& root, const std::string& upload_dir,
                                           std::filesystem::path& folder) {
    std::filesystem::path current = root;
    std::string_view rest = upload_dir;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string piece(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        auto next = current / common::path_from_utf8(piece);
        if (auto made = platform::make_folder(next); !made) return json_error(500, "cannot create the upload folder");
        auto canonical = platform::canonical_path(next);
        if (!canonical || !inside_root(root, canonical.value())) return json_error(403, "outside the shared folder");
        current = canonical.value();
        auto info = platform::file_info(current, true);
        if (!info || info->kind != platform::FileKind::folder) break;  // refused below as "not a folder"
    }
    folder = current;
    return std::nullopt;
}

Target find_target(const FilesConfig& config, const std::string& path_text, const std::string& sub) {
    Target t;
    t.root = current_root(config);
    const bool is_upload_dir = path_text == config.upload_dir;
    auto resolved = resolve_path(t.root, path_text, !is_upload_dir);
    if (auto* refusal = std::get_if<Response>(&resolved)) {
        t.refusal = std::move(*refusal);
        return t;
    }
    t.folder = std::get<std::filesystem::path>(resolved);
    if (is_upload_dir) {
        if (auto refusal = make_upload_folder(t.root, config.upload_dir, t.folder)) {
            t.refusal = std::move(*refusal);
            return t;
        }
    }
    auto info = platform::file_info(t.folder, true);
    if (!info || info->kind != platform::FileKind::folder) {
        t.refusal = json_error(404, "not a folder");
        return t;
    }
    std::string_view rest = sub;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (piece.empty()) continue;
        auto name = valid_name(piece);
        if (!name) {
            t.refusal = json_error(400, "invalid folder name");
            return t;
        }
        auto next = t.folder / common::path_from_utf8(*name);
        if (auto made = platform::make_folder(next); !made) {
            t.refusal = json_error(500, "cannot create the folder: " + made.error());
            return t;
        }
        auto canonical = platform::canonical_path(next);
        if (!canonical || !inside_root(t.root, canonical.value())) {
            t.refusal = json_error(403, "outside the shared folder");
            return t;
        }
        auto next_info = platform::file_info(canonical.value(), true);
        if (!next_info || next_info->kind != platform::FileKind::folder) {
            t.refusal = json_error(409, "a file is in the way of the folder");
            return t;
        }
        t.folder = canonical.value();
    }
    return t;
}

// Moves the finished upload to the first free name. The move itself refuses to
// replace, so a name taken after the look (another upload of the same name, a file
// made meanwhile) only sends it on to the next number.
common::Result<std::filesystem::path> save_as_free_name(const std::filesystem::path& part,
                                                        const std::filesystem::path& folder, const std::string& name) {
    for (std::uint64_t n = 0;; ++n) {
        auto candidate = folder / common::path_from_utf8(numbered_name(name, n));
        if (platform::file_info(candidate, true)) continue;  // the look of free_path
        auto moved = platform::move_no_replace(part, candidate);
        if (!moved) return common::make_error(moved.error());
        if (*moved) return candidate;
    }
}

}  // namespace

// Exposed for the tests of the move.
common::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& part,
                                                        const std::filesystem::path& folder, const std::string& name) {
    return save_as_free_name(part, folder, name);
}

http::Handler upload_handler(FilesContext context) {
    return [context](http::Request& request) -> asio::awaitable<Response> {
        const auto& config = *context.config;
        auto& pool = *context.pool;
        if (!config.upload) co_return json_error(403, "uploads are disabled");
        if (request.headers.find("X-Pylk-Upload") == request.headers.end())
            co_return json_error(403, "missing upload header");
        auto name_text = http::query_param(request.query(), "name");
        auto name = name_text ? valid_name(*name_text) : std::nullopt;
        if (!name) co_return json_error(400, "invalid file name");
        std::string path_text = http::query_param(request.query(), "path").value_or(config.upload_dir);
        std::string sub = http::query_param(request.query(), "sub").value_or("");

        auto find = [&config, path_text, sub] { return find_target(config, path_text, sub); };
        Target target = *co_await run_blocking(pool, std::move(find));
        if (target.refusal) co_return std::move(*target.refusal);

        auto part = std::make_shared<PartFile>();
        const auto part_path =
            target.folder / common::path_from_utf8(temporary_name(*name, upload_counter.fetch_add(1)));
        auto create = [part_path] { return platform::create_new_file(part_path); };
        auto created = *co_await run_blocking(pool, std::move(create));
        if (!created) co_return json_error(500, "cannot write: " + created.error());
        part->path = part_path;
        part->file = std::move(created.value());
        auto discard = [&pool, part]() {
            auto job = [part] { part->discard(); };
            return run_blocking(pool, std::move(job));
        };

        std::uint64_t count = 0;
        std::string chunk;
        bool ended = false;
        while (!ended) {
            // Fill a whole chunk from as many reads as it takes, so that one trip to the
            // pool writes many small network reads.
            chunk.resize(download_chunk);
            std::size_t filled = 0;
            while (filled < chunk.size()) {
                auto [ec, n] =
                    co_await request.body->read_some(asio::buffer(chunk.data() + filled, chunk.size() - filled));
                if (ec) {
                    co_await discard();
                    co_return json_error(400, "upload interrupted");
                }
                if (n == 0) {
                    ended = true;
                    break;
                }
                count += n;
                filled += n;
                if (config.max_upload_bytes != 0 && count > config.max_upload_bytes) {
                    co_await discard();
                    co_return json_error(413, "file is too large");
                }
            }
            if (filled == 0) break;
            chunk.resize(filled);
            auto write = [part, &chunk] { return part->file->write_all(chunk.data(), chunk.size()); };
            auto written = *co_await run_blocking(pool, std::move(write));
            if (!written) {
                co_await discard();
                co_return json_error(507, "cannot write: " + written.error());
            }
        }
        auto close = [part] { return part->file->close(); };
        auto closed = *co_await run_blocking(pool, std::move(close));
        if (!closed) {
            co_await discard();
            co_return json_error(507, "cannot write: " + closed.error());
        }
        auto save = [part, folder = target.folder, name = *name] {
            auto r = save_as_free_name(part->path, folder, name);
            if (r) part->kept = true;
            else part->discard();
            return r;
        };
        auto saved = *co_await run_blocking(pool, std::move(save));
        if (!saved) co_return json_error(500, "cannot save: " + saved.error());
        common::log::get("pylk::files")->info("uploaded {} ({} bytes)", common::path_to_utf8(*saved), count);
        nlohmann::json body = {{"path", relative_text(target.root, saved.value())}, {"size", count}};
        co_return http::text_response(200, "application/json", body.dump());
    };
}

}  // namespace pylk::files
