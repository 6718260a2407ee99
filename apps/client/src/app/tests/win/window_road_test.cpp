// The whole window application on Windows, under wine: the support client (the product but
// for the still-picture pylk it carries) started with no arguments, its page in the tests'
// stand-in runtime, our relay. The stand-in plays the page as it would post and receive
// messages; the test drives it over a loopback line. The session registers, the page
// receives the Support-ID, a supporter's request reaches the page, "Annehmen" lets the
// supporter in, and the tray's "quit" ends the program with 0 and no pylk left.
#include "common/path_text.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Process;
using test_support::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// The test's end of the stand-in's control line.
class StandInLine {
public:
    StandInLine() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        int size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~StandInLine() {
        if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
        ::closesocket(listener_);
    }
    unsigned short port() const { return port_; }

    bool accept(std::chrono::seconds limit) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        timeval wait{long(limit.count()), 0};
        if (::select(0, &set, nullptr, nullptr, &wait) != 1) return false;
        peer_ = ::accept(listener_, nullptr, nullptr);
        DWORD timeout = 30000;
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        return peer_ != INVALID_SOCKET;
    }

    json call(const json& request) {
        std::string line = request.dump() + "\n";
        if (::send(peer_, line.data(), int(line.size()), 0) != int(line.size())) return {{"error", "send"}};
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string reply = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(reply, nullptr, false);
            }
            char chunk[8192];
            int n = ::recv(peer_, chunk, sizeof chunk, 0);
            if (n <= 0) return {{"error", "closed"}};
            buffer_.append(chunk, std::size_t(n));
        }
    }

private:
    SOCKET listener_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::string buffer_;
};

// The processes whose image name begins with `prefix`, case ignored, that `root` started
// or that descend from one it started. Other tests run beside this one in the same wine
// prefix with programs of similar names (pylk_server_test.exe), so only the program's own count.
int descendants_starting_with(DWORD root, const std::wstring& prefix) {
    std::map<DWORD, DWORD> parent_of;
    std::vector<DWORD> named;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
        if (_wcsnicmp(entry.szExeFile, prefix.c_str(), prefix.size()) == 0) named.push_back(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    int found = 0;
    for (DWORD pid : named) {
        // A parent that has ended is no longer in the snapshot, but its children still name it.
        for (int depth = 0; depth < 16 && pid != 0; ++depth) {
            const auto parent = parent_of.find(pid);
            const DWORD up = parent == parent_of.end() ? 0 : parent->second;
            if (up == root) {
                ++found;
                break;
            }
            pid = up;
        }
    }
    return found;
}

TEST(WindowRoad, SupportIdRequestAndQuitThroughTheWindowAndItsTray) {
    TempDir dir;
    test_support::RelayProcess relay(NIMBRA_RELAY, 0);
    StandInLine line;
    const std::string base = relay.tunnel_url().substr(0, relay.tunnel_url().rfind("/tunnel"));
    auto path = [&](const char* name) { return (dir.path() / name).string(); };
    Process app(Process::Spec{NIMBRA_SUPPORT,
                              {},
                              {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::string(STAND_IN_RUNTIME)},
                               {"WEBVIEW2_USER_DATA_FOLDER", path("webview")},
                               {"NIMBRA_STAND_IN_PORT", std::to_string(line.port())},
                               {"PYLK_SUPPORT_RELAY", relay.tunnel_url()},
                               {"APPDATA", path("roaming")},
                               {"LOCALAPPDATA", path("local")}},
                              /*own_console_group=*/true,
                              // as a user starts it: not elevated, so that it takes the test's runtime
                              /*limited_token=*/true},
                false);
    ASSERT_TRUE(line.accept(90s)) << "the window's web view did not start";

    ASSERT_TRUE(eventually([&] { return line.call({{"op", "record"}}).contains("documents"); }));
    // The window exists with its tray (the shell's window classes, in the program's process).
    EXPECT_NE(::FindWindowW(L"NimbraSupportWindow", L"Nimbra Support"), nullptr);
    HWND tray = ::FindWindowW(L"NimbraSupportTray", nullptr);
    ASSERT_NE(tray, nullptr);

    // The page listens to the session state as the page's bridge does.
    line.call(
        {{"op", "message"},
         {"message",
          {{"id", 1}, {"call", R"({"cmd":"plugin:event|listen","args":{"event":"session-state","handler":1}})"}}}});
    // It also asks for the state, as the page does at its start: a state that came before
    // the listener would otherwise not show until the next change.
    json latest;
    int next_call = 10;
    auto newest_state = [&] {
        line.call(
            {{"op", "message"}, {"message", {{"id", ++next_call}, {"call", R"({"cmd":"get_state","args":{}})"}}}});
        for (const auto& m : line.call({{"op", "posted"}})) {
            if (m.value("kind", "") == "event" && m.value("event", "") == "session-state") latest = m["payload"];
            if (m.value("kind", "") == "reply" && m.value("id", 0) > 10 && m["reply"].is_string()) {
                auto reply = json::parse(m["reply"].get<std::string>(), nullptr, false);
                if (reply.is_object() && reply.contains("ok") && reply["ok"].is_object()) latest = reply["ok"];
            }
        }
        return latest;
    };
    ASSERT_TRUE(eventually([&] {
        auto s = newest_state();
        return s.is_object() && s.value("phase", "") == "connected" && s["session_code"].is_string();
    })) << latest.dump();
    const std::string code = latest["session_code"];
    // The relay reports its registrations on its error output.
    EXPECT_TRUE(eventually([&] {
        return relay.process().stderr_text().find("registered: session code " + code) != std::string::npos;
    })) << "the relay knows no session "
        << code << ":\n"
        << relay.process().stderr_text();

    // A supporter opens the session's address at the relay: the relay asks the PC, and the
    // page sees the request.
    const std::string viewer = latest["viewer_url"];
    const std::string viewer_path = viewer.substr(viewer.find('/', viewer.find("//") + 2));
    auto waiting = test_support::http_request(relay.port(), "GET", viewer_path + "?name=Erika%20M%C3%BCller");
    EXPECT_EQ(waiting.status, 200u);
    ASSERT_TRUE(eventually([&] {
        auto s = newest_state();
        return s.is_object() && s["pending_request"].is_object();
    })) << latest.dump();
    EXPECT_EQ(latest["pending_request"]["supporter_name"], "Erika Müller");
    const std::string request_id = latest["pending_request"]["request_id"];

    // "Annehmen", as the page posts it.
    json answer{{"requestId", request_id}, {"accepted", true}};
    line.call({{"op", "message"},
               {"message", {{"id", 2}, {"call", json{{"cmd", "respond_session_request"}, {"args", answer}}.dump()}}}});
    EXPECT_TRUE(relay.logged("session_decision")) << relay.process().stdout_text();
    EXPECT_NE(relay.process().stdout_text().find("\"accepted\":true"), std::string::npos);
    ASSERT_TRUE(eventually([&] {
        auto s = newest_state();
        return s.is_object() && s["pending_request"].is_null();
    }));

    // The tray's "quit" (its second item) ends the program with 0; no pylk stays behind.
    const auto program = static_cast<DWORD>(app.pid());
    EXPECT_TRUE(eventually([&] { return descendants_starting_with(program, L"pylk") > 0; })) << "no pylk runs";
    ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, 101, 0));
    auto exited = app.wait_exit(60s);
    ASSERT_TRUE(exited) << "the program did not end";
    EXPECT_EQ(*exited, 0);
    EXPECT_TRUE(eventually([&] { return descendants_starting_with(program, L"pylk") == 0; }, 30s));
    EXPECT_TRUE(relay.logged("close_session"));
}

}  // namespace
}  // namespace nimbra
