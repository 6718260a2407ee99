// The file routes' handlers on a real folder: names are UTF-8 in the requests and the
// replies, whatever the system calls its files.
#include "files/files_routes.h"

#include "common/path_text.h"
#include "platform/files.h"
#include "support/file_text.h"
#include "support/sync.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

namespace pylk::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class TextBody final : public http::BodyReader {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<std::pair<http::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
        const std::size_t n = std::min(buffer.size(), text_.size() - at_);
        std::memcpy(buffer.data(), text_.data() + at_, n);
        at_ += n;
        co_return std::pair{http::error_code{}, n};
    }
    std::optional<std::uint64_t> content_length() const override { return text_.size(); }

private:
    std::string text_;
    std::size_t at_ = 0;
};

http::Response call(const http::Handler& handler, const std::string& method, const std::string& target,
                    std::string body = {}) {
    http::Request request;
    request.method = method;
    request.target = target;
    request.headers.set("X-Pylk-Upload", "1");
    request.body = std::make_shared<TextBody>(std::move(body));
    return test_support::run_sync(handler(request));
}

nlohmann::json json_of(const http::Response& response) {
    return nlohmann::json::parse(std::get<std::string>(response.body));
}

// A path from UTF-8 text (a plain string becomes a path through the locale on Windows).
fs::path u8(const std::string& text) { return common::path_from_utf8(text); }

using test_support::read_file;

TEST(FilesRoutes, NamesOutsideAsciiAreListedDownloadedAndUploaded) {
    test_support::TempDir tmp;
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    const std::string folder = "\xC3\xA9t\xC3\xA9", file = "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                      other =
                          "Gr\xC3\xBC\xC3\x9F"
                          "e.txt";
    const fs::path share = tmp / "share";
    fs::create_directories(share / u8(folder));
    std::ofstream(share / u8(folder) / u8(file), std::ios::binary) << "x";
    std::ofstream(share / u8(folder) / u8(other), std::ios::binary) << "yz";
    FilesContext context{std::make_shared<const FilesConfig>(FilesConfig{share, "Ablage \xC3\xBC", 0, true, true}),
                         std::make_shared<common::BlockingPool>(2)};

    auto listed = call(list_handler(context), "GET", "/files/list?path=%C3%A9t%C3%A9");
    ASSERT_EQ(listed.status, 200u) << std::get<std::string>(listed.body);
    const auto listing = json_of(listed);
    EXPECT_EQ(listing["path"], folder);
    std::set<std::string> names;
    for (const auto& entry : listing["entries"]) names.insert(entry["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{file, other}));

    auto download = call(download_handler(context), "GET", "/files/download?path=%C3%A9t%C3%A9/%E6%97%A5%E6%9C%AC.txt");
    ASSERT_EQ(download.status, 200u);
    EXPECT_EQ(download.body_length, 1u);
    EXPECT_NE(std::string(download.headers["content-disposition"]).find("filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"),
              std::string::npos)
        << download.headers["content-disposition"];

    // Into the upload folder and a folder made below it; a second file of the name is numbered.
    const auto upload = upload_handler(context);
    const std::string target = "/files/upload?name=%C3%BC.txt&sub=neu%20%C3%B6";
    const std::string saved_folder = "Ablage \xC3\xBC" + sep + "neu \xC3\xB6";
    for (const auto& [body, name] : {std::pair<std::string, std::string>{"hallo", "\xC3\xBC.txt"},
                                     std::pair<std::string, std::string>{"wieder", "\xC3\xBC (1).txt"}}) {
        auto saved = call(upload, "PUT", target, body);
        ASSERT_EQ(saved.status, 200u) << std::get<std::string>(saved.body);
        EXPECT_EQ(json_of(saved)["path"], saved_folder + sep + name);
        EXPECT_EQ(read_file(share / u8("Ablage \xC3\xBC") / u8("neu \xC3\xB6") / u8(name)), body);
    }
}

// On Windows a drive ("C:x") joined to a folder replaces it, and a stream or device name
// names something else than a new file: each is refused before anything is made, so no
// folder or file appears outside the share. Elsewhere they are ordinary names.
TEST(FilesRoutes, UploadsNeverNameADriveStreamOrDevice) {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    test_support::TempDir tmp;
    const fs::path share = tmp / "share";
    fs::create_directories(share / "in");
    std::ofstream(share / "in" / "a.txt", std::ios::binary) << "kept";
    FilesContext context{std::make_shared<const FilesConfig>(FilesConfig{share, "in", 0, true, true}),
                         std::make_shared<common::BlockingPool>(2)};
    const auto upload = upload_handler(context);
    const std::string stray = "C:pylk-stray-" + std::to_string(platform::process_id());
    struct Case {
        std::string query, error;
    };
    for (const auto& c : std::vector<Case>{
             {"name=x.txt&sub=" + stray, R"({"error":"invalid folder name"})"},
             {"name=" + stray, R"({"error":"invalid file name"})"},
             {"name=a.txt:hidden", R"({"error":"invalid file name"})"},
             {"name=NUL.txt", R"({"error":"invalid file name"})"},
             {"name=com1", R"({"error":"invalid file name"})"},
             {"name=x.txt&sub=aux", R"({"error":"invalid folder name"})"},
             {"name=x.txt&path=in/C:", R"({"error":"invalid path"})"},
         }) {
        auto reply = call(upload, "PUT", "/files/upload?" + c.query, "body");
        if (windows) {
            EXPECT_EQ(reply.status, 400u) << c.query;
            EXPECT_EQ(std::get<std::string>(reply.body), c.error) << c.query;
        } else if (c.query.find("path=") == std::string::npos) {
            EXPECT_EQ(reply.status, 200u) << c.query << ": " << std::get<std::string>(reply.body);
        }
    }
    if (windows) {
        EXPECT_FALSE(fs::exists(u8(stray))) << stray;
    }
    EXPECT_EQ(read_file(share / "in" / "a.txt"), "kept");
}

}  // namespace
}  // namespace pylk::files
