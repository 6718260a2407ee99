// Folder downloads: a ZIP written on the blocking pool while the response sends it.
#pragma once

#include "common/blocking.h"
#include "common/doorbell.h"
#include "files/zip_writer.h"
#include "http/http.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pylk::files {

// One chunk of the archive; null marks its end.
using Chunk = std::shared_ptr<const std::string>;

constexpr std::size_t download_chunk = 262144;
constexpr std::size_t zip_channel_room = 4;

// What the ZIP task hands to the response body: a chunk, the end (no chunk), or the
// failure that aborts the response.
struct ZipItem {
    bool failed = false;
    Chunk chunk;
};

// The road from the ZIP task, on a blocking pool thread, to the response body: at most
// `room` items under a lock. The task waits while the pipe is full, the body while it
// is empty; a stop, from either side, ends both waits for good, so a body that goes
// away never leaves a pool thread waiting.
class ZipPipe {
public:
    ZipPipe(boost::asio::any_io_executor executor, std::size_t room);

    // Blocks while the pipe is full; false once the pipe is stopped.
    bool send(ZipItem item);
    // The next item; nothing once the pipe is stopped (or the wait is cancelled).
    boost::asio::awaitable<std::optional<ZipItem>> receive();
    void stop();

private:
    const std::size_t room_;
    std::mutex mutex_;
    std::condition_variable has_room_;
    std::deque<ZipItem> items_;
    bool stopped_ = false;
    common::Doorbell has_items_;
};

// The byte sink of the ZIP writer: hands chunks of about 256 KiB into the pipe,
// waiting while it is full; fails with "download cancelled" once nobody receives.
class DownloadWriter final : public ZipSink {
public:
    explicit DownloadWriter(std::shared_ptr<ZipPipe> sender);
    common::Result<void> write(const void* data, std::size_t size) override;
    common::Result<void> flush();

private:
    std::shared_ptr<ZipPipe> sender_;
    std::string buffer_;
};

// Writes the archive of `folder` (its top folder named `name`) into the pipe and
// ends it with an end item or an error item. Blocking.
void zip_folder_task(const std::filesystem::path& folder, const std::string& name, std::shared_ptr<ZipPipe> pipe);

// The 200 answer for a folder: the archive starts when its body is sent, so a HEAD
// request zips nothing.
http::Response zip_download(std::shared_ptr<common::BlockingPool> pool, const std::filesystem::path& folder,
                            const std::string& name);

}  // namespace pylk::files
