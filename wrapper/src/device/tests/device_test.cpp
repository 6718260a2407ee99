#include "device/device.h"
#include "support/build_file.h"
#include "support/env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>

#include <fstream>
#include <regex>

namespace nimbra::device {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DeviceId, DerivedFromTheHardwareIdAsSha256sumHashesTheSameBytes) {
    // printf 'mq7z-hollow-kite-prism-ab9q2\0linux\0abcdef0123456789' | sha256sum | cut -c1-32
    const std::string expected = "8ed65e5afa385410faf9f007e1d5d7fe";
    EXPECT_EQ(derive_device_id("linux", "abcdef0123456789"), expected);
    EXPECT_EQ(derive_device_id("linux", "  ABCDEF0123456789\n"), expected) << "trimmed, capitals as small letters";
    EXPECT_NE(derive_device_id("windows", "abcdef0123456789"), expected);
    EXPECT_EQ(usable_hardware_id(std::string(" 1234567 ")), std::nullopt) << "shorter than 8 counts as missing";
    EXPECT_EQ(usable_hardware_id(std::string(" 12345678\n")), "12345678");
}

TEST(DeviceId, TheFirstValidOverrideWins) {
    for (const std::string& ignored : {std::string("123456789012345"), std::string("a.b.c.d.e.f.g.h.i.j"),
                                       std::string("with a space inside"), std::string(65, 'x')})
        set_device_id_override(ignored);
    EXPECT_NE(device_id(), "123456789012345");
    std::string hardware = device_id();
    EXPECT_TRUE(std::regex_match(hardware, std::regex("[0-9a-f]{32}"))) << hardware;
    set_device_id_override("  my-Device_0123456789  ");
    set_device_id_override("another-device-0123456789");
    EXPECT_EQ(device_id(), "my-Device_0123456789");
}

TEST(DeviceIdFile, ReadWriteAndFallback) {
    test_support::TempDir dir;
    auto first = dir / "a" / "Nimbra Support" / "device-id";
    auto second = dir / "b" / "Nimbra Support" / "device-id";
    std::filesystem::create_directories(second.parent_path());

    // A valid id with whitespace around it is read back trimmed, from the second candidate too.
    std::ofstream(second) << "  kept-id-0123456789abc \n";
    EXPECT_EQ(load_or_create_device_id_file({first, second}), "kept-id-0123456789abc");

    // An invalid id is skipped; the new one goes to the first candidate that can be written.
    std::ofstream(second) << "123456789012345\n";
    std::string created = load_or_create_device_id_file({first, second});
    EXPECT_TRUE(std::regex_match(created, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(read_file(first), created + "\n");
    EXPECT_EQ(load_or_create_device_id_file({first, second}), created) << "the next run reads it back";

    // Nothing writable: every run has a new id.
    std::ofstream(dir / "file") << "x";
    std::vector<std::filesystem::path> blocked = {dir / "file" / "Nimbra Support" / "device-id"};
    EXPECT_NE(load_or_create_device_id_file(blocked), load_or_create_device_id_file(blocked));
}

TEST(DeviceIdFile, ANewIdReplacesTheFileInsteadOfWritingIntoIt) {
    test_support::TempDir dir;
    auto path = dir / "Nimbra Support" / "device-id";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "bad\n";
    // A second name of the old file shows whether its bytes were overwritten in place.
    std::filesystem::create_hard_link(path, dir / "old");
    std::string created = load_or_create_device_id_file({path});
    EXPECT_EQ(read_file(path), created + "\n");
    EXPECT_EQ(read_file(dir / "old"), "bad\n");
}

// Where the device ID is kept: the machine's data folder first, then the user's own.
TEST(DeviceIdFile, CandidatePaths) {
    namespace fs = std::filesystem;
    using test_support::set_env;
    using test_support::unset_env;
#ifdef _WIN32
    // The roaming folder, else the local one; names that are not ASCII stay intact.
    set_env("PROGRAMDATA", "C:\\D\u00e4ten");
    set_env("APPDATA", "C:\\Users\\J\u00f6rg\\AppData\\Roaming");
    set_env("LOCALAPPDATA", R"(C:\Users\x\AppData\Local)");
    EXPECT_EQ(device_id_file_paths(),
              (std::vector<fs::path>{fs::path(u8"C:\\D\u00e4ten\\Nimbra Support\\device-id"),
                                     fs::path(u8"C:\\Users\\J\u00f6rg\\AppData\\Roaming\\Nimbra Support\\device-id")}));
    unset_env("APPDATA");
    EXPECT_EQ(device_id_file_paths().at(1), fs::path(R"(C:\Users\x\AppData\Local\Nimbra Support\device-id)"));
    unset_env("LOCALAPPDATA");
    EXPECT_EQ(device_id_file_paths().size(), 1u);
#else
    set_env("PROGRAMDATA", "/srv/data");
    set_env("XDG_CONFIG_HOME", "/home/x/cfg");
    auto paths = device_id_file_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/srv/data/Nimbra Support/device-id");
    EXPECT_EQ(paths[1], "/home/x/cfg/Nimbra Support/device-id");
    set_env("PROGRAMDATA", "");
    set_env("XDG_CONFIG_HOME", "relative");
    set_env("HOME", "/home/y");
    paths = device_id_file_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/var/lib/Nimbra Support/device-id");
    EXPECT_EQ(paths[1], "/home/y/.config/Nimbra Support/device-id");
#endif
}

TEST(HostFacts, UserNames) {
    struct Case {
        std::string raw, name;
    } cases[] = {
        {"anna", "anna"},
        {"  anna\t", "anna"},
        {"SYSTEM", ""},
        {"System", ""},
        {"root", ""},
        {"pc01$", ""},
        {"an\x01na", "anna"},
        {"an\xc2\x85na", "anna"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"\u00e4" + std::string(70, 'b'), "\u00e4" + std::string(63, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_user_name(c.raw), c.name) << c.raw;
}

TEST(HostFacts, HostNameFromTheVariablesElseTheSystem) {
    test_support::set_env("HOSTNAME", "  spaced-name ");
    test_support::set_env("COMPUTERNAME", "other");
    EXPECT_EQ(host_name(), "  spaced-name ") << "a variable is used unchanged";
    test_support::set_env("HOSTNAME", "");
    EXPECT_EQ(host_name(), boost::asio::ip::host_name()) << "an empty HOSTNAME skips COMPUTERNAME";
    test_support::unset_env("HOSTNAME");
    EXPECT_EQ(host_name(), "other");
}

TEST(HostFacts, OsVersionText) {
    struct Case {
        platform::OsFacts facts;
        std::string text;
    } cases[] = {
        {{"Windows 10 Pro", "23H2", "22631"}, "Windows 11 Pro 23H2"},
        {{"Windows 10 Pro", "23H2", "21999"}, "Windows 10 Pro 23H2"},
        {{"Windows 10 Pro", "23H2", "+22000"}, "Windows 11 Pro 23H2"},
        {{"Windows 10 Pro", std::nullopt, "22000x"}, "Windows 10 Pro"},
        {{"Windows 10 Pro", "  ", "99999999999"}, "Windows 10 Pro"},
        {{"Debian GNU/Linux", "12", std::nullopt}, "Debian GNU/Linux 12"},
        {{" " + std::string(80, 'w') + " ", std::nullopt, std::nullopt}, std::string(64, 'w')},
    };
    for (const auto& c : cases) EXPECT_EQ(os_version_text(c.facts), c.text) << c.facts.product_name;
    EXPECT_FALSE(os_version().empty());
}

TEST(HostFacts, LocalIpIsNeverLoopbackOrUnspecified) {
    auto ip = local_ip();
    if (ip) {
        EXPECT_TRUE(std::regex_match(*ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *ip;
        EXPECT_NE(ip->rfind("127.", 0), 0u);
        EXPECT_NE(*ip, "0.0.0.0");
    }
}

#ifndef _WIN32
TEST(HostFacts, WithoutAnyNetworkThereIsNoLocalIp) {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare --net not permitted here";
    FILE* pipe = ::popen(("unshare --net " + std::string(DEVICE_INFO_PROBE) + " 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    char out[128] = {};
    std::string text = std::fgets(out, sizeof out, pipe) ? out : "";
    ::pclose(pipe);
    EXPECT_EQ(text, "none\n");
}
#endif

TEST(Displays, OrderNamesAndFallback) {
    using M = platform::Monitor;
    auto left_and_primary = displays_from({M{-1920, 0, 1920, 1080, false}, M{0, 0, 2560, 1440, true}});
    ASSERT_EQ(left_and_primary.size(), 2u);
    EXPECT_EQ(left_and_primary[0], (DisplayInfo{0, 0, "Monitor 1 \u00b7 Hauptbildschirm", 2560, 1440, 0, 0, true}));
    EXPECT_EQ(left_and_primary[1], (DisplayInfo{1, 1, "Monitor 2", 1920, 1080, -1920, 0, false}));

    auto stacked =
        displays_from({M{0, 1080, 800, 600, false}, M{0, 0, 1920, 1080, false}, M{0, -600, 800, 600, false}});
    ASSERT_EQ(stacked.size(), 3u);
    EXPECT_EQ(stacked[0].y, 0);
    EXPECT_EQ(stacked[1].y, -600);
    EXPECT_EQ(stacked[2].y, 1080);
    EXPECT_TRUE(stacked[0].is_primary) << "at the origin";

    auto none = displays_from({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], (DisplayInfo{0, 0, "Monitor 1 \u00b7 Hauptbildschirm", 0, 0, 0, 0, true}));
}

}  // namespace
}  // namespace nimbra::device
