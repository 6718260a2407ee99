#include "files/download.h"

#include "common/log.h"
#include "files/paths.h"
#include "platform/files.h"
#include "server/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pylk::files {
namespace {

namespace asio = boost::asio;

auto logger() { return common::log::get("pylk::files"); }

// Stops the pipe when the response body ends, however it ends: a ZIP task waiting
// for room then fails at once instead of waiting for good.
struct StopPipe {
    std::shared_ptr<ZipPipe> pipe;
    ~StopPipe() { pipe->stop(); }
};

}  // namespace

ZipPipe::ZipPipe(asio::any_io_executor executor, std::size_t room) : channel_(std::move(executor), room) {}

bool ZipPipe::send(boost::system::error_code ec, Chunk chunk) {
    std::future<void> sent;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        sent = channel_.async_send(ec, std::move(chunk), asio::use_future);
    }
    try {
        sent.get();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ZipPipe::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    channel_.cancel();
    channel_.close();
}

DownloadWriter::DownloadWriter(std::shared_ptr<ZipPipe> sender) : sender_(std::move(sender)) {
    buffer_.reserve(download_chunk);
}

common::Result<void> DownloadWriter::write(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    if (buffer_.size() >= download_chunk) return flush();
    return {};
}

common::Result<void> DownloadWriter::flush() {
    if (buffer_.empty()) return {};
    auto chunk = std::make_shared<const std::string>(std::move(buffer_));
    buffer_ = std::string();
    buffer_.reserve(download_chunk);
    if (!sender_->send(boost::system::error_code{}, std::move(chunk))) return common::make_error("download cancelled");
    return {};
}

void zip_folder_task(const std::filesystem::path& folder, const std::string& name,
                     std::shared_ptr<ZipPipe> pipe) {
    DownloadWriter out(pipe);
    ZipWriter zip(out);
    struct Skipped {
        std::string path;
        std::string reason;
    };
    std::vector<Skipped> skipped;
    std::set<std::string> top_names;
    auto leave_out = [&](std::string path, std::string reason) {
        logger()->warn("zipping {}: left out {}: {}", folder.string(), path, reason);
        skipped.push_back({std::move(path), std::move(reason)});
    };

    auto run = [&]() -> common::Result<void> {
        std::vector<std::pair<std::filesystem::path, std::string>> work{{folder, name}};
        bool top = true;
        while (!work.empty()) {
            auto [path, prefix] = std::move(work.back());
            work.pop_back();
            const bool this_is_top = std::exchange(top, false);
            if (auto r = zip.add_folder(prefix + "/"); !r) return r;
            auto names = platform::folder_names(path);
            if (!names) {
                leave_out(prefix + "/", "cannot read the folder: " + names.error());
                continue;
            }
            std::sort(names->begin(), names->end());
            if (this_is_top) top_names.insert(names->begin(), names->end());
            std::vector<std::pair<std::filesystem::path, std::string>> subfolders;
            for (const auto& entry : *names) {
                auto entry_path = path / entry;
                std::string child = prefix + "/" + http::utf8_lossy(entry);
                auto info = platform::file_info(entry_path, false);
                if (!info) {
                    leave_out(child, "cannot read its metadata");
                    continue;
                }
                if (info->kind == platform::FileKind::folder) {
                    subfolders.emplace_back(entry_path, child);
                    continue;
                }
                if (info->kind != platform::FileKind::regular) continue;  // links and special files
                auto opened = platform::open_for_reading(entry_path);
                if (!opened) {
                    leave_out(child, "cannot open: " + opened.error());
                    continue;
                }
                if (opened->info.kind != platform::FileKind::regular) continue;
                auto& file = *opened->file;
                auto r = zip.add_file(child, opened->info.mtime_ms, stored_extension(entry), opened->info.size,
                                      [&](void* data, std::size_t size) { return file.read(data, size); });
                if (!r) return r;
            }
            std::reverse(subfolders.begin(), subfolders.end());
            for (auto& s : subfolders) work.push_back(std::move(s));
        }
        if (!skipped.empty()) {
            std::string report;
            for (const auto& s : skipped) report += s.path + ": " + s.reason + "\n";
            std::string file_name;
            for (std::uint64_t n = 0;; ++n) {
                file_name = numbered_name("_skipped.txt", n);
                if (!top_names.contains(file_name)) break;
            }
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            std::size_t at = 0;
            auto r = zip.add_file(name + "/" + file_name, now, false, report.size(),
                                  [&](void* data, std::size_t size) -> common::Result<std::size_t> {
                                      std::size_t n = std::min(size, report.size() - at);
                                      std::copy_n(report.data() + at, n, static_cast<char*>(data));
                                      at += n;
                                      return n;
                                  });
            if (!r) return r;
        }
        if (auto r = zip.finish(); !r) return r;
        return out.flush();
    };

    auto result = run();
    if (result) {
        pipe->send(boost::system::error_code{}, Chunk{});
        return;
    }
    logger()->warn("zipping {}: {}", folder.string(), result.error());
    pipe->send(asio::error::make_error_code(asio::error::broken_pipe), Chunk{});
}

http::Response zip_download(std::shared_ptr<common::BlockingPool> pool, const std::filesystem::path& folder,
                            const std::string& name) {
    http::Response response;
    response.status = 200;
    response.headers = content_disposition("application/zip", name + ".zip");
    response.body = http::BodyProducer(
        [pool, folder, name](http::BodyWriter& writer) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto pipe = std::make_shared<ZipPipe>(executor, zip_channel_room);
            StopPipe stop{pipe};
            asio::post(pool->executor(), [folder, name, pipe] { zip_folder_task(folder, name, pipe); });
            for (;;) {
                auto [ec, chunk] = co_await pipe->channel().async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) throw std::runtime_error("the archive of " + folder.string() + " failed");
                if (!chunk) co_return;
                if (co_await writer.write(asio::buffer(*chunk))) co_return;
            }
        });
    return response;
}

}  // namespace pylk::files
