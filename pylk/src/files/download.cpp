#include "files/download.h"

#include "common/log.h"
#include "common/path_text.h"
#include "files/paths.h"
#include "platform/files.h"
#include "server/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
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

ZipPipe::ZipPipe(asio::any_io_executor executor, std::size_t room)
    : room_(std::max<std::size_t>(room, 1)), has_items_(std::move(executor)) {}

bool ZipPipe::send(ZipItem item) {
    {
        std::unique_lock lock(mutex_);
        has_room_.wait(lock, [&] { return stopped_ || items_.size() < room_; });
        if (stopped_) return false;
        items_.push_back(std::move(item));
    }
    has_items_.ring();
    return true;
}

asio::awaitable<std::optional<ZipItem>> ZipPipe::receive() {
    for (;;) {
        std::optional<ZipItem> item;
        bool stopped = false;
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
                has_room_.notify_one();
            }
            stopped = stopped_;
        }
        if (item || stopped) co_return item;
        // A ring between the look above and this wait is kept by the bell.
        auto [ec] = co_await has_items_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

void ZipPipe::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        items_.clear();
    }
    has_room_.notify_all();
    has_items_.ring();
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
    if (!sender_->send({false, std::move(chunk)})) return common::make_error("download cancelled");
    return {};
}

void zip_folder_task(const std::filesystem::path& folder, const std::string& name, std::shared_ptr<ZipPipe> pipe) {
    DownloadWriter out(pipe);
    ZipWriter zip(out);
    struct Skipped {
        std::string path;
        std::string reason;
    };
    std::vector<Skipped> skipped;
    std::set<std::string> top_names;
    auto leave_out = [&](std::string path, std::string reason) {
        logger()->warn("zipping {}: left out {}: {}", common::path_to_utf8(folder), path, reason);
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
                auto entry_path = path / common::path_from_utf8(entry);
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
        pipe->send({});
        return;
    }
    logger()->warn("zipping {}: {}", common::path_to_utf8(folder), result.error());
    pipe->send({true, {}});
}

http::Response zip_download(std::shared_ptr<common::BlockingPool> pool, const std::filesystem::path& folder,
                            const std::string& name) {
    http::Response response;
    response.status = 200;
    response.headers = content_disposition("application/zip", name + ".zip");
    response.body = http::BodyProducer([pool, folder, name](http::BodyWriter& writer) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto pipe = std::make_shared<ZipPipe>(executor, zip_channel_room);
        StopPipe stop{pipe};
        asio::post(pool->executor(), [folder, name, pipe] { zip_folder_task(folder, name, pipe); });
        for (;;) {
            auto item = co_await pipe->receive();
            // Cancelled: the body must not end as if the archive were whole.
            if (!item) throw std::runtime_error("the archive of " + common::path_to_utf8(folder) + " was cut off");
            if (item->failed) throw std::runtime_error("the archive of " + common::path_to_utf8(folder) + " failed");
            if (!item->chunk) co_return;
            if (co_await writer.write(asio::buffer(*item->chunk))) co_return;
        }
    });
    return response;
}

}  // namespace pylk::files
