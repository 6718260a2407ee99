// Folder downloads: a ZIP written on the blocking pool while the response sends it.
#pragma once

#include "files/zip_writer.h"
#include "common/blocking.h"
#include "server/http.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace pylk::files {

// One chunk of the archive; null marks its end. An item with an error aborts the response.
using Chunk = std::shared_ptr<const std::string>;
using ZipChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

constexpr std::size_t download_chunk = 262144;
constexpr std::size_t zip_channel_room = 4;

// The byte sink of the ZIP writer: hands chunks of about 256 KiB into the channel,
// waiting while it is full; fails with "download cancelled" once nobody receives.
class DownloadWriter final : public ZipSink {
public:
    explicit DownloadWriter(std::shared_ptr<ZipChannel> sender);
    common::Result<void> write(const void* data, std::size_t size) override;
    common::Result<void> flush();

private:
    std::shared_ptr<ZipChannel> sender_;
    std::string buffer_;
};

// Writes the archive of `folder` (its top folder named `name`) into the channel and
// ends it with an end item or an error item. Blocking.
void zip_folder_task(const std::filesystem::path& folder, const std::string& name,
                     std::shared_ptr<ZipChannel> channel);

// The 200 answer for a folder: the archive starts when its body is sent, so a HEAD
// request zips nothing.
http::Response zip_download(std::shared_ptr<common::BlockingPool> pool, const std::filesystem::path& folder,
                            const std::string& name);

}  // namespace pylk::files
