// The pylk this build carries: packed as the program expects, and the unpacked copy serves.
#include "pylk_install/pylk_install.h"

#include "platform/service_env.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace nimbra::pylk_install {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPylk, DigestTextAndGzipHeaderAreAsBuilt) {
    auto server = embedded_server();
    EXPECT_EQ(server.sha256, read_file(PACKED_DIGEST_FILE));
    InstallFiles files;
    EXPECT_EQ(server.sha256, files.file_sha256_hex(STRIPPED_PYLK));
    ASSERT_EQ(server.sha256.size(), 64u);
    EXPECT_EQ(server.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    // ID, deflate, no flags (no name), modification time 0, best compression, OS unknown.
    const std::vector<std::uint8_t> header{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
    ASSERT_GT(server.gzip.size(), header.size());
    EXPECT_EQ(std::vector<std::uint8_t>(server.gzip.begin(), server.gzip.begin() + 10), header);
}

TEST(EmbeddedPylk, TheUnpackedServerStartsAndAnswersHealthz) {
    test_support::TempDir dir;
    test_support::ScopedEnv env(Vars{{"LOCALAPPDATA", dir.path().string()}});
    platform::ScopedAccountChecks not_elevated{[] { return false; }, [] { return false; }};
    auto path = install_pylk_binary();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "nimbra-support" / "bin" / server_file_name(embedded_server().sha256));
    InstallFiles files;
    EXPECT_EQ(files.file_sha256_hex(*path), embedded_server().sha256);
    EXPECT_EQ(std::filesystem::file_size(*path), std::filesystem::file_size(STRIPPED_PYLK));

    test_support::Xvfb xvfb(1024, 768);
    test_support::Process pylk({path->string(),
                                {"--addr=127.0.0.1", "--port=0", "--enable-basic-auth=true", "--audio-enabled=false"},
                                {{"DISPLAY", xvfb.display()}, {"PYLK_PASSWORD", "0123456789abcdef0123456789abcdef"}}});
    auto port = test_support::listening_port(pylk);
    ASSERT_NE(port, 0) << pylk.stderr_text();
    EXPECT_EQ(test_support::http_request(port, "GET", "/healthz").status, 200u);
}

}  // namespace
}  // namespace nimbra::pylk_install
