#include "lib/run.h"

#include "common/path_text.h"
#include "platform/system.h"

#include "../../../tests/support/fake_env.h"
#include "../../../tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

using pylk::Options;

pylk::EnvLookup env_of(std::map<std::string, std::string> env) { return test_support::fake_env(std::move(env)); }

TEST(VideoConfig, DefaultsFromNoOptions) {
    auto c = pylk::video_config(Options{}, 8);
    EXPECT_FALSE(c.display);
    EXPECT_EQ(c.framerate, 60u);
    EXPECT_EQ(c.preset, "ultrafast");
    EXPECT_EQ(c.encoder_threads, 2u);
    EXPECT_EQ(c.convert_threads, 4u);
    EXPECT_EQ(c.crf, 24.0f);
    EXPECT_EQ(c.max_kbps, 30000u);
    EXPECT_EQ(c.min_kbps, 2000u);
    EXPECT_EQ(c.paintover_crf, 16.0f);
    EXPECT_EQ(c.paintover_burst, 3u);
    EXPECT_EQ(c.paintover_delay_ms, 150u);
    EXPECT_EQ(c.stripes, 1u);
    EXPECT_FALSE(c.adaptive_threads);
    EXPECT_EQ(c.coalesce.count(), 0);
}

TEST(VideoConfig, EncoderThreadsFromTheProcessorCount) {
    const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {8, 2}, {15, 3}, {16, 4}, {64, 4}};
    for (auto [cores, threads] : cases)
        EXPECT_EQ(pylk::video_config(Options{}, cores).encoder_threads, threads) << cores;
}

TEST(VideoConfig, MalformedValuesGiveDefaultsAndTheFramerateStaysUsable) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t framerate;
        float crf;
        std::uint32_t max_kbps;
    };
    const Case cases[] = {
        {{"--framerate=nan"}, 1, 24, 30000},
        {{"--framerate=0"}, 1, 24, 30000},
        {{"--framerate=inf"}, 240, 24, 30000},
        {{"--framerate=59.9"}, 59, 24, 30000},
        {{"--framerate=-30"}, 60, 24, 30000},
        {{"--framerate=1e-3"}, 1, 24, 30000},
        {{"--framerate=", "--crf=abc"}, 60, 24, 30000},
        {{"--crf= 20 "}, 60, 20, 30000},
        {{"--crf=-5"}, 60, 24, 30000},
        {{"--crf=20-"}, 60, 24, 30000},
        {{"--crf=1e300"}, 60, INFINITY, 30000},
        {{"--max-kbps=abc", "--video-bitrate=8000"}, 60, 24, 30000},
        {{"--video-bitrate=8000"}, 60, 24, 8000},
        {{"--max-kbps=99999999999"}, 60, 24, 4294967295u},
    };
    for (const auto& c : cases) {
        auto v = pylk::video_config(Options::scan(c.args), 4);
        EXPECT_EQ(v.framerate, c.framerate) << c.args[0];
        EXPECT_EQ(v.crf, c.crf) << c.args[0];
        EXPECT_EQ(v.max_kbps, c.max_kbps) << c.args[0];
    }
}

TEST(FilesConfig, RootUploadDirAndSwitches) {
    auto f = pylk::files_config(Options{}, false, env_of({}));
    EXPECT_EQ(f.root, pylk::platform::canonical_path("/").value());  // "/" itself on Linux, a drive's root on Windows
    EXPECT_EQ(f.upload_dir, "Downloads");
    EXPECT_TRUE(f.upload);
    EXPECT_TRUE(f.download);
    EXPECT_EQ(f.max_upload_bytes, 0u);

    test_support::TempDir tmp;
    const std::string home_folder = "home", profile_folder = "J\xC3\xBCrgen \xE6\x97\xA5";  // names are UTF-8
    std::filesystem::create_directory(tmp / home_folder);
    std::filesystem::create_directory(tmp / profile_folder);
    const std::string base = common::path_to_utf8(tmp.path());
    auto home = pylk::files_config(
        Options{}, false, env_of({{"HOME", base + "/home/../home"}, {"USERPROFILE", base + "/" + profile_folder}}));
    EXPECT_EQ(home.root, pylk::platform::canonical_path(tmp / home_folder).value());  // canonical
    auto profile =
        pylk::files_config(Options{}, false, env_of({{"HOME", "\xFF"}, {"USERPROFILE", base + "/" + profile_folder}}));
    EXPECT_EQ(profile.root, pylk::platform::canonical_path(tmp / profile_folder).value());
    auto given = pylk::files_config(Options::scan({"--files-root=" + base + "/" + profile_folder}), false, env_of({}));
    EXPECT_EQ(given.root, profile.root);
    auto missing = pylk::files_config(Options::scan({"--files-root=/no/such/dir"}), false, env_of({}));
    EXPECT_EQ(missing.root, "/no/such/dir");  // kept as written

    struct Case {
        std::vector<std::string> args;
        bool read_only;
        bool upload, download;
    };
    const Case cases[] = {
        {{"--file-transfers= upload , download "}, false, true, true},
        {{"--file-transfers=Upload"}, false, false, false},
        {{"--file-transfers=none"}, false, false, false},
        {{"--file-transfers=download"}, false, false, true},
        {{"--file-transfers=upload"}, true, false, false},
    };
    for (const auto& c : cases) {
        auto g = pylk::files_config(Options::scan(c.args), c.read_only, env_of({}));
        EXPECT_EQ(g.upload, c.upload) << c.args[0];
        EXPECT_EQ(g.download, c.download) << c.args[0];
    }
    auto dir = pylk::files_config(Options::scan({"--upload-dir=//in/box//", "--max-upload-mb=1.5"}), false, env_of({}));
    EXPECT_EQ(dir.upload_dir, "in/box");
    EXPECT_EQ(dir.max_upload_bytes, 1572864u);
    auto huge = pylk::files_config(Options::scan({"--max-upload-mb=1e300"}), false, env_of({}));
    EXPECT_EQ(huge.max_upload_bytes, 18446744073709551615ull);
}

TEST(Banner, PrintedAddresses) {
    EXPECT_EQ(pylk::printed_address("http", "0.0.0.0", 6901), "http://localhost:6901/");
    EXPECT_EQ(pylk::printed_address("https", "::", 0), "https://localhost:0/");
    EXPECT_EQ(pylk::printed_address("http", "::1", 80), "http://[::1]:80/");
    EXPECT_EQ(pylk::printed_address("http", "127.0.0.1", 6901), "http://127.0.0.1:6901/");
}

TEST(Banner, ThreeForms) {
    const std::string u = "http://127.0.0.1:6901/";
    EXPECT_EQ(pylk::signin_banner(nullptr, u),
              "login off (--enable-basic-auth=false): anyone who reaches http://127.0.0.1:6901/ can use this desktop");
    pylk::AuthSettings given{"secret", std::nullopt, false};
    EXPECT_EQ(pylk::signin_banner(&given, u),
              "login on: sign in at http://127.0.0.1:6901/ with the password, or open "
              "http://127.0.0.1:6901/?token=<password>");
    pylk::AuthSettings made{"0123456789abcdef0123456789abcdef", std::nullopt, true};
    EXPECT_EQ(pylk::signin_banner(&made, u),
              "open http://127.0.0.1:6901/?token=0123456789abcdef0123456789abcdef to sign in (the password is "
              "0123456789abcdef0123456789abcdef; choose one with --basic-auth-password or PYLK_PASSWORD)");
}

}  // namespace
