// The shared folder end to end: the real pylk serving a temporary folder, driven by
// curl, archives checked by Python's zipfile, unzip and a streaming reader.
#include "e2e/files_share.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace {

using files_e2e::lower;
using files_e2e::password;
using files_e2e::quote;
using files_e2e::read_file;
using files_e2e::Share;
using files_e2e::status_and_body;
using files_e2e::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Files, ListingsAndDownloadsStayInsideTheRoot) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root / "docs" / "deep");
    fs::create_directories(tmp / "share2");
    write_file(root / "docs" / "a.txt", "alpha");
    write_file(root / "docs" / "été & #+%.txt", "accents");
    write_file(root / "docs" / ".hidden", "h");
    write_file(tmp / "share2" / "secret.txt", "secret");
    fs::create_symlink(tmp / "share2", root / "sibling");
    fs::create_symlink(root / "docs" / "a.txt", root / "alias.txt");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    Share share(root);

    struct Case {
        std::string target, expected;
    } cases[] = {
        {"/files/list?path=docs/deep", R"(200 {"entries":[],"path":"docs/deep"})"},
        {"/files/list?path=docs/a.txt", R"(404 {"error":"not a folder"})"},
        {"/files/list?path=nothing", R"(404 {"error":"not found"})"},
        {"/files/list?path=Downloads", R"(200 {"entries":[],"path":"Downloads"})"},  // the upload folder, not made yet
        {"/files/list?path=a/../b", R"(400 {"error":"invalid path"})"},
        {"/files/list?path=%2Fetc", R"(400 {"error":"invalid path"})"},
        {"/files/list?path=docs%00", R"(400 {"error":"invalid path"})"},
        {"/files/list?path=sibling", R"(403 {"error":"outside the shared folder"})"},
        {"/files/download?path=sibling/secret.txt", R"(403 {"error":"outside the shared folder"})"},
        {"/files/download?path=docs/a.txt", "200 alpha"},
        {"/files/download?path=docs/%C3%A9t%C3%A9+%26+%23%2B%25.txt", "200 accents"},
        {"/files/download?path=docs/missing", R"(404 {"error":"not found"})"},
        {"/files/download?path=pipe", R"(400 {"error":"not a file"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_and_body(share, quote(share.url(c.target))), c.expected) << c.target;

    // The root's listing: no hidden names, no link that leads out, no special file.
    auto listing = share.curl(quote(share.url("/files/list"))).output;
    std::regex names("\"name\":\"([^\"]*)\"");
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), names); it != std::sregex_iterator(); ++it)
        listed.insert((*it)[1]);
    EXPECT_EQ(listed, (std::set<std::string>{"alias.txt", "docs"})) << listing;
    EXPECT_NE(listing.find(R"("dir":false,"mtime":)"), std::string::npos) << listing;
    EXPECT_NE(listing.find(R"("name":"alias.txt","size":5})"), std::string::npos) << listing;

    // A file download declares its length and offers the target's name for a link inside.
    auto head = lower(share.curl("-D - -o /dev/null " + quote(share.url("/files/download?path=alias.txt"))).output);
    EXPECT_NE(head.find("content-length: 5\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(R"(content-disposition: attachment; filename="a.txt"; filename*=utf-8''a.txt)"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    // The same over HTTP/2.
    auto h2 =
        lower(share.curl("--http2-prior-knowledge -D - " + quote(share.url("/files/download?path=docs/a.txt"))).output);
    EXPECT_NE(h2.find("content-length: 5"), std::string::npos) << h2;
    EXPECT_NE(h2.find("alpha"), std::string::npos) << h2;
}

TEST(Files, TransfersFollowTheirSwitches) {
    test_support::TempDir tmp;
    write_file(tmp / "a.txt", "a");
    struct Case {
        std::vector<std::string> args;
        std::string list, download, upload;
    } cases[] = {
        {{"--file-transfers=none"},
         R"(403 {"error":"file transfer is disabled"})",
         R"(403 {"error":"downloads are disabled"})",
         R"(403 {"error":"uploads are disabled"})"},
        {{"--read-only"}, "200", "200 a", R"(403 {"error":"uploads are disabled"})"},
        {{"--file-transfers=upload"}, "200", R"(403 {"error":"downloads are disabled"})", "200"},
    };
    for (const auto& c : cases) {
        Share share(tmp.path(), c.args);
        EXPECT_EQ(status_and_body(share, quote(share.url("/files/list"))).substr(0, c.list.size()), c.list);
        EXPECT_EQ(status_and_body(share, quote(share.url("/files/download?path=a.txt"))), c.download);
        EXPECT_EQ(
            status_and_body(share, "-T /dev/null -H 'X-Pylk-Upload: 1' " + quote(share.url("/files/upload?name=u.txt")))
                .substr(0, c.upload.size()),
            c.upload);
    }
}

TEST(Files, Uploads) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root / "docs");
    fs::create_directories(root / "ro");
    write_file(root / "docs" / "file", "in the way");
    write_file(tmp / "mib", std::string(1048576, 'x'));
    write_file(tmp / "mib1", std::string(1048577, 'x'));
    write_file(tmp / "small", "hello");
    Share share(root, {"--max-upload-mb=1"});
    const std::string up = "-H 'X-Pylk-Upload: 1' ";
    const std::string name255(255, 'n'), name256(256, 'n');
    struct Case {
        std::string options, expected;
    } cases[] = {
        {up + "-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=+a.txt+")),
         R"(200 {"path":"Downloads/a.txt","size":5})"},
        {up + "-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=a.txt")),
         R"(200 {"path":"Downloads/a (1).txt","size":5})"},
        {up + "-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=a.txt&path=Downloads")),
         R"(200 {"path":"Downloads/a (2).txt","size":5})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=empty&path=docs")),
         R"(200 {"path":"docs/empty","size":0})"},
        {up + "-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=" + name255 + "&path=docs")),
         R"(200 {"path":"docs/)" + name255 + R"(","size":5})"},
        {up + "-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=" + name256)),
         R"(400 {"error":"invalid file name"})"},
        {"-T " + (tmp / "small").string() + " " + quote(share.url("/files/upload?name=b.txt")),
         R"(403 {"error":"missing upload header"})"},
        {"-H 'X-Pylk-Upload;' -T /dev/null " + quote(share.url("/files/upload?name=any-value&path=docs")),
         R"(200 {"path":"docs/any-value","size":0})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?path=docs")), R"(400 {"error":"invalid file name"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=..&path=docs")),
         R"(400 {"error":"invalid file name"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=a%09b&path=docs")),
         R"(400 {"error":"invalid file name"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=x&path=missing")), R"(404 {"error":"not found"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=x&path=docs/file")),
         R"(404 {"error":"not a folder"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=c.txt&path=docs&sub=a//b/")),
         R"(200 {"path":"docs/a/b/c.txt","size":0})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=c.txt&path=docs&sub=../x")),
         R"(400 {"error":"invalid folder name"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=c.txt&path=docs&sub=a/./b")),
         R"(400 {"error":"invalid folder name"})"},
        {up + "-T /dev/null " + quote(share.url("/files/upload?name=c.txt&path=docs&sub=file")),
         R"(409 {"error":"a file is in the way of the folder"})"},
        {up + "-T " + (tmp / "mib").string() + " " + quote(share.url("/files/upload?name=mib&path=docs")),
         R"(200 {"path":"docs/mib","size":1048576})"},
        {up + "-T " + (tmp / "mib1").string() + " " + quote(share.url("/files/upload?name=mib1&path=docs")),
         R"(413 {"error":"file is too large"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_and_body(share, c.options), c.expected) << c.options;

    // A client that waits to be told before it sends the body is told at once.
    auto told = share.curl("-v -o /dev/null -H 'Expect: 100-continue' " + up + "-T " + (tmp / "small").string() + " " +
                           quote(share.url("/files/upload?name=told.txt&path=docs")));
    EXPECT_NE(told.output.find("< HTTP/1.1 100 Continue"), std::string::npos) << told.output;

    EXPECT_EQ(read_file(root / "Downloads" / "a.txt"), "hello");
    EXPECT_EQ(read_file(root / "docs" / "mib"), std::string(1048576, 'x'));
    EXPECT_FALSE(fs::exists(root / "docs" / "mib1"));
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().extension(), ".part") << "left behind: " << entry.path();
    EXPECT_NE(share.log().find("uploaded " + (root / "Downloads" / "a.txt").string() + " (5 bytes)"),
              std::string::npos);
}

TEST(Files, ParallelUploadsOfOneNameAllSurvive) {
    test_support::TempDir tmp;
    fs::create_directories(tmp / "share");
    Share share(tmp / "share");
    constexpr int uploads = 32;
    std::string command;
    for (int i = 0; i < uploads; ++i) {
        write_file(tmp / ("body" + std::to_string(i)), "body " + std::to_string(i));
        command += "curl -sS -o /dev/null -H 'Authorization: Bearer " + password + "' -H 'X-Pylk-Upload: 1' -T " +
                   (tmp / ("body" + std::to_string(i))).string() + " " +
                   quote(share.url("/files/upload?name=same.txt")) + " & ";
    }
    auto r = files_e2e::shell(command + "wait");
    ASSERT_EQ(r.code, 0) << r.output;
    std::set<std::string> bodies;
    for (const auto& entry : fs::directory_iterator(tmp / "share" / "Downloads"))
        bodies.insert(read_file(entry.path()));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(uploads));
    for (int i = 0; i < uploads; ++i) EXPECT_TRUE(bodies.contains("body " + std::to_string(i))) << i;
}

TEST(Files, AnUploadFolderThatLeadsOutsideIsRefusedBeforeAnythingIsWritten) {
    for (bool dangling : {false, true}) {
        test_support::TempDir tmp;
        fs::create_directories(tmp / "share");
        fs::create_directories(tmp / "outside");
        fs::create_symlink(dangling ? tmp / "outside" / "new" : tmp / "outside", tmp / "share" / "Downloads");
        Share share(tmp / "share", {"--upload-dir=Downloads/in"});
        EXPECT_EQ(
            status_and_body(share, "-H 'X-Pylk-Upload: 1' -T /dev/null " + quote(share.url("/files/upload?name=x"))),
            R"(403 {"error":"outside the shared folder"})");
        EXPECT_TRUE(fs::is_empty(tmp / "outside")) << dangling;
    }
}

TEST(Files, ARootMissingAtStartUpWorksOnceItExists) {
    test_support::TempDir tmp;
    Share share(tmp / "later");
    EXPECT_EQ(status_and_body(share, quote(share.url("/files/list"))).substr(0, 3), "404");
    fs::create_directories(tmp / "later" / "in");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "later" / "in").c_str(), &st), 0);
    const long long mtime_ms = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
    EXPECT_EQ(status_and_body(share, quote(share.url("/files/list"))),
              R"(200 {"entries":[{"dir":true,"mtime":)" + std::to_string(mtime_ms) + R"(,"name":"in","size":)" +
                  std::to_string(st.st_size) + R"(}],"path":""})");
}

// Sends the head and part of a body, then goes away.
void break_off_upload(unsigned short port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + password +
                          "\r\nX-Pylk-Upload: 1\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'x');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

TEST(Files, AnUploadBrokenOffLeavesNoPartFile) {
    test_support::TempDir tmp;
    fs::create_directories(tmp / "share" / "Downloads");
    Share share(tmp / "share");
    break_off_upload(share.s.port, "/files/upload?name=big.bin");
    // The part file may come and go; wait until the folder is empty again.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::is_empty(tmp / "share" / "Downloads") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_empty(tmp / "share" / "Downloads"));
    // The server goes on serving.
    EXPECT_EQ(status_and_body(share, "-H 'X-Pylk-Upload: 1' -T /dev/null " + quote(share.url("/files/upload?name=x"))),
              R"(200 {"path":"Downloads/x","size":0})");
}

TEST(Files, AFullDiskIsA507AndLeavesNothingBehind) {
    test_support::TempDir tmp;
    const fs::path downloads = tmp / "share" / "Downloads";
    fs::create_directories(downloads);
    write_file(tmp / "two-mib", std::string(2 * 1048576, 'x'));
    // A 1 MiB file system of its own, in a private mount namespace around pylk.
    Share share(
        tmp / "share", {}, {},
        "exec unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs " + downloads.string() + " && exec \"$@\"' sh");
    EXPECT_EQ(status_and_body(share, "-H 'X-Pylk-Upload: 1' -T " + (tmp / "two-mib").string() + " " +
                                         quote(share.url("/files/upload?name=big.bin"))),
              R"(507 {"error":"cannot write: No space left on device"})");
    // Hidden names are in archives: no part file is left on that file system.
    auto names = share.curl(quote(share.url("/files/download?path=Downloads")) + " | bsdtar -tf -");
    EXPECT_EQ(names.output, "Downloads/\n");
    EXPECT_EQ(status_and_body(share, "-H 'X-Pylk-Upload: 1' -T /dev/null " + quote(share.url("/files/upload?name=x"))),
              R"(200 {"path":"Downloads/x","size":0})");
}

}  // namespace
