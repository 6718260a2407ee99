// Folder downloads: a ZIP written on the blocking pool while the response sends it.
#pragma once

#include "files/zip_writer.h"
#include "common/blocking.h"
#include "server/http.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace pylk::files {

// One chunk of the archive; null marks its end. An item with an error aborts the response.
using Chunk = std::shared_ptr<const std::string>;
using ZipChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

constexpr std::size_t download_chunk = 262144;
constexpr std::size_t zip_channel_room = 4;

// The road from the ZIP task, on a blocking pool thread, to the response body.
// Boost's channel keeps a send for ever when it starts between a `cancel()` and a
// `close()` (the cancel can leave the channel blocking sends, and the close never
// completes a waiting send), and with it a pool thread. So a send and the stop never
// interleave here: a send queued before the stop is woken by its cancel, and a send
// after it fails at once.
class ZipPipe {
public:
    ZipPipe(boost::asio::any_io_executor executor, std::size_t room);

    // Blocks while the pipe is full; false once the pipe is stopped.
    bool send(boost::system::error_code ec, Chunk chunk);
    void stop();
    ZipChannel& channel() { return channel_; }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    ZipChannel channel_;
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
