// A device keeps its session code at our relay: the book of codes by device ID, the
// registrations that use it, and the state file that keeps it across the relay's restart.
#include "device_codes.h"
#include "fake_pc.h"
#include "relay.h"

#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using nimbra::relay::DeviceCodes;
namespace fs = std::filesystem;

const std::string device_a = "0123456789abcdef0123456789abcdef";
const std::string device_b = "device-b_0123456789";

control::Register from_device(const std::string& device, std::optional<control::Registered> back = {}) {
    auto reg = back ? register_msg(back->session_id, back->reconnect_token) : register_msg();
    reg.device_id = device;
    return reg;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceCodes, ValidIdsAndCodes) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case ids[] = {
        {device_a, true},
        {device_b, true},
        {std::string(16, 'x'), true},
        {std::string(64, 'x'), true},
        {std::string(15, 'x'), false},
        {std::string(65, 'x'), false},
        {"0123456789abcdef.", false},
        {"0123456789 abcdef", false},
        {"", false},
        {"0123456789abcdéf", false},
    };
    for (const auto& c : ids) EXPECT_EQ(nimbra::relay::valid_device_id(c.id), c.valid) << c.id;
    for (const auto& [code, valid] : std::vector<std::pair<std::string, bool>>{
             {"000000", true}, {"123456", true}, {"12345", false}, {"1234567", false}, {"12345a", false}})
        EXPECT_EQ(nimbra::relay::valid_session_code(code), valid) << code;
}

TEST(DeviceCodes, ABookIsReadBackAsWrittenAndAnythingElseIsRefused) {
    DeviceCodes book;
    EXPECT_TRUE(book.remember(device_a, "111111"));
    EXPECT_TRUE(book.remember(device_b, "222222"));
    auto again = DeviceCodes::from_json(book.to_json());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->code_of(device_a), "111111");
    EXPECT_EQ(again->code_of(device_b), "222222");
    EXPECT_EQ(again->to_json(), book.to_json());

    const auto entry = [](const std::string& id, const std::string& code) {
        return R"({"device_id":")" + id + R"(","code":")" + code + R"("})";
    };
    const std::string a = entry(device_a, "111111");
    const std::string cases[] = {
        "",
        "{not json",
        "[]",
        R"({"devices":{}})",
        R"({"devices":[],"other":1})",
        R"({"devices":[7]})",
        R"({"devices":[{"device_id":")" + device_a + R"("}]})",
        R"({"devices":[)" + entry("short", "111111") + "]}",
        R"({"devices":[)" + entry(device_a, "11111x") + "]}",
        R"({"devices":[{"device_id":")" + device_a + R"(","code":111111}]})",
        R"({"devices":[)" + a + "," + entry(device_a, "222222") + "]}",  // one device twice
        R"({"devices":[)" + a + "," + entry(device_b, "111111") + "]}",  // one code twice
    };
    for (const auto& text : cases) EXPECT_FALSE(DeviceCodes::from_json(text)) << text;
}

TEST(DeviceCodes, ACodeBelongsToOneDeviceAndAFullBookForgetsTheLeastRecentlyRegistered) {
    DeviceCodes book(3);
    EXPECT_TRUE(book.remember("device-0000000001", "000001"));
    EXPECT_TRUE(book.remember("device-0000000002", "000002"));
    EXPECT_FALSE(book.remember("device-0000000001", "000001")) << "the same again changes nothing kept";
    EXPECT_TRUE(book.held_by_other("000001", "device-0000000002"));
    EXPECT_FALSE(book.held_by_other("000001", "device-0000000001"));
    EXPECT_TRUE(book.held_by_other("000001"));
    // A code given to another device leaves the first without one.
    EXPECT_TRUE(book.remember("device-0000000003", "000002"));
    EXPECT_FALSE(book.code_of("device-0000000002"));
    EXPECT_TRUE(book.remember("device-0000000004", "000004"));
    EXPECT_TRUE(book.remember("device-0000000005", "000005"));
    EXPECT_EQ(book.size(), 3u);
    EXPECT_FALSE(book.code_of("device-0000000001")) << "the least recently registered goes first";
    EXPECT_EQ(book.code_of("device-0000000003"), "000002");
}

// Which sessions that are not closed have `code`, by the connection serving them.
std::vector<std::uint64_t> open_with_code(Relay& relay, const std::string& code) {
    std::vector<std::uint64_t> out;
    for (const auto& s : relay.sessions())
        if (!s.closed && s.session_code == code) out.push_back(s.connection);
    return out;
}

TEST(RelayRegistration, ADeviceGetsItsCodeAgainAtEveryFreshRun) {
    AsyncRuntime rt;
    auto relay = start();
    auto earlier = std::make_unique<FakePc>(rt, relay->port());
    const auto own = earlier->register_as(from_device(device_a));
    struct Case {
        std::string name;
        std::function<void(std::unique_ptr<FakePc>&)> end;
        bool still_connected;
    };
    const Case cases[] = {
        {"the earlier run closed its session",
         [](auto& pc) {
             pc->send(ControlMsg{control::CloseSession{}});
             pc.reset();
         },
         false},
        {"the earlier run's connection dropped: its session waits for it", [](auto& pc) { pc.reset(); }, false},
        {"the earlier run is still connected", [](auto&) {}, true},
    };
    std::uint64_t connection = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.end(earlier);
        auto later = std::make_unique<FakePc>(rt, relay->port());
        const auto again = later->register_as(from_device(device_a));
        ++connection;
        EXPECT_EQ(again.session_code, own.session_code);
        EXPECT_FALSE(again.reattached);
        EXPECT_NE(again.session_id, own.session_id);
        if (c.still_connected) {
            auto closed = earlier->read();
            ASSERT_TRUE(closed) << closed.error();
            EXPECT_FALSE(closed->has_value()) << "the relay ends the run it replaced";
        }
        EXPECT_EQ(open_with_code(*relay, own.session_code), std::vector<std::uint64_t>{connection});
        earlier = std::move(later);
    }
}

TEST(RelayRegistration, NeverAnotherRegisteredDevicesCodeNorBackAndForthBetweenTwoRunsOfOne) {
    AsyncRuntime rt;
    auto relay = start();
    FakePc first(rt, relay->port());
    const auto a = first.register_as(from_device(device_a));
    FakePc pc_b(rt, relay->port());
    const auto b = pc_b.register_as(from_device(device_b));
    std::set<std::string> others;
    for (const auto& id : {std::string(), std::string("too-short")}) {
        FakePc anonymous(rt, relay->port());
        const auto got = anonymous.register_as(from_device(id));
        others.insert(got.session_code);
        EXPECT_EQ(relay->sessions().back().device_id, "") << "not a device ID: " << id;
    }
    EXPECT_NE(a.session_code, b.session_code);
    EXPECT_FALSE(others.contains(a.session_code) || others.contains(b.session_code));

    // A second run of device A takes A's code; the first run, reconnecting with its
    // identity, gets a code of its own and leaves A's where it is.
    FakePc second(rt, relay->port());
    EXPECT_EQ(second.register_as(from_device(device_a)).session_code, a.session_code);
    FakePc first_again(rt, relay->port());
    const auto back = first_again.register_as(from_device(device_a, a));
    EXPECT_FALSE(back.reattached);
    EXPECT_NE(back.session_code, a.session_code);
    EXPECT_NE(back.session_code, b.session_code);
    EXPECT_EQ(open_with_code(*relay, a.session_code), std::vector<std::uint64_t>{5});
    // The run that moved aside has a code for now; the device's code stays A's.
    FakePc third(rt, relay->port());
    EXPECT_EQ(third.register_as(from_device(device_a)).session_code, a.session_code);
}

// The program with --state: the codes survive a restart, are readable by their owner only,
// and a file that is no book is moved aside rather than overwritten.
TEST(RelayProgram, DevicesKeepTheirCodesAcrossARestartWithTheStateFile) {
    AsyncRuntime rt;
    test_support::TempDir dir;
    const fs::path state = dir / "state/devices.json";  // its folder is made
    const auto run = [&](std::uint16_t port) {
        return std::make_unique<test_support::Process>(test_support::Process::Spec{
            NIMBRA_RELAY, {"--listen", "127.0.0.1:" + std::to_string(port), "--state", state.string()}, {}});
    };
    auto relay = run(0);
    const auto port = port_of(wait_for_stdout_line(*relay));
    std::string code_a, code_b;
    {
        FakePc a(rt, port), b(rt, port);
        code_a = a.register_as(from_device(device_a)).session_code;
        code_b = b.register_as(from_device(device_b)).session_code;
        relay->kill();
        relay->wait_exit(60s);
    }
#ifndef _WIN32  // Windows has no mode bits: the folder's ACL decides
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    auto book = DeviceCodes::from_json(read_file(state));
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(book->code_of(device_a), code_a);

    relay = run(port);
    ASSERT_EQ(port_of(wait_for_stdout_line(*relay)), port) << relay->stderr_text();
    FakePc b(rt, port), a(rt, port), c(rt, port);
    EXPECT_EQ(b.register_as(from_device(device_b)).session_code, code_b);
    EXPECT_EQ(a.register_as(from_device(device_a)).session_code, code_a);
    const auto code_c = c.register_as(from_device("device-c_0123456789")).session_code;
    EXPECT_NE(code_c, code_a);
    EXPECT_NE(code_c, code_b);

    // Not a book: kept aside, said so, and the relay starts without it.
#ifdef _WIN32
    relay->kill();  // the orderly stop is a Ctrl+Break, carried only by a console the test run lacks
#else
    relay->signal(SIGTERM);
    ASSERT_EQ(relay->wait_exit(60s), 0);
#endif
    std::ofstream(state, std::ios::trunc) << "{not a book";
    relay = run(0);
    const auto other_port = port_of(wait_for_stdout_line(*relay));
    EXPECT_TRUE(relay->wait_for_stderr("relay: the device codes in " + state.string() + " cannot be read", 60s))
        << relay->stderr_text();
    EXPECT_EQ(read_file(state.string() + ".unreadable"), "{not a book");
    FakePc after(rt, other_port);
    const auto got = after.register_as(from_device(device_b)).session_code;
    ASSERT_TRUE(test_support::eventually([&] {
        auto now = DeviceCodes::from_json(read_file(state));
        return now && now->code_of(device_b) == got && now->size() == 1;
    })) << read_file(state);
}

}  // namespace
}  // namespace relay_test
