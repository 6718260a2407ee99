// The real pylk binary on loopback: options, start-up lines, sign-in, routes, shut-down.
#include "e2e/pylk_server.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;
using e2e::start_pylk;
using test_support::http_request;
using test_support::Process;

namespace {

std::string basic(const std::string& user_pass) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < user_pass.size(); i += 3) {
        unsigned v =
            (unsigned char)user_pass[i] << 16 | (unsigned char)user_pass[i + 1] << 8 | (unsigned char)user_pass[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (user_pass.size() - i == 1) {
        unsigned v = (unsigned char)user_pass[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (user_pass.size() - i == 2) {
        unsigned v = (unsigned char)user_pass[i] << 16 | (unsigned char)user_pass[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return "Basic " + out;
}

TEST(Pylk, HelpAndVersionPrintAndExitZero) {
    Process version({PYLK_BINARY, {"--title", "-V"}, {}});
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.stdout_text(), "pylk 0.4.1\n");
    EXPECT_EQ(version.stderr_text(), "");

    Process help({PYLK_BINARY, {"-V", "--port=1", "-h"}, {}});
    EXPECT_EQ(help.wait_exit(), 0);
    auto text = help.stdout_text();
    EXPECT_EQ(text.rfind("pylk 0.4.1: low-latency desktop streaming for the browser.\n\nUsage: pylk", 0), 0u);
    EXPECT_NE(text.find("(default 127.0.0.1, 6901)"), std::string::npos);
    EXPECT_EQ(help.stderr_text(), "");
}

TEST(Pylk, ArgumentThatIsNotUnicodeStopsAtOnce) {
    Process p({PYLK_BINARY, {"--title=\xFF"}, {}});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.stderr_text().find("not valid Unicode"), std::string::npos);
}

TEST(Pylk, DefaultStartUpSignInAndRoutes) {
    auto s = start_pylk({"--title=Tom & Jerry"}, {{"HOME", "/tmp/../tmp"}});
    auto& p = *s.process;
    auto banner = p.wait_for_stderr("to sign in (the password is ");
    ASSERT_TRUE(banner) << p.stderr_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        *banner, m,
        std::regex(
            R"(open http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}) to sign in \(the password is ([0-9a-f]{32}); choose one with --basic-auth-password or PYLK_PASSWORD\))")))
        << *banner;
    EXPECT_EQ(m[1], std::to_string(s.port));
    const std::string password = m[2];
    EXPECT_EQ(m[3], password);

    // The start-up lines come in order.
    auto log = p.stderr_text();
    auto files = log.find("file transfer: upload,download under /tmp\n");
    auto listening = log.find("listening on http://127.0.0.1:" + std::to_string(s.port) + "\n");
    auto signin = log.find("open http://");
    ASSERT_NE(files, std::string::npos) << log;
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_LT(files, listening);
    EXPECT_LT(listening, signin);

    // Public paths need no password.
    auto health = http_request(s.port, "GET", "/healthz?probe=1");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(health.has_header("cache-control"));
    for (auto path : {"/client.js", "/worker.js", "/audio.js", "/mic.js"}) {
        auto r = http_request(s.port, "GET", path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.header("content-type"), "text/javascript");
        EXPECT_EQ(r.header("cache-control"), "no-cache");
        // The worker's own response sets what it may load; the other scripts run under the page's.
        EXPECT_EQ(r.has_header("content-security-policy"), std::string_view(path) == "/worker.js") << path;
    }
    auto icon = http_request(s.port, "GET", "/favicon.ico");
    EXPECT_EQ(icon.header("content-type"), "image/x-icon");
    EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));
    auto font = http_request(s.port, "GET", "/inter.woff2");
    EXPECT_EQ(font.header("content-type"), "font/woff2");
    EXPECT_EQ(font.body.substr(0, 4), "wOF2");

    // The page needs the password.
    auto refused = http_request(s.port, "GET", "/");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.header("www-authenticate"), R"(Basic realm="pylk", charset="UTF-8")");
    EXPECT_EQ(refused.body.size(), 140u);
    EXPECT_EQ(http_request(s.port, "GET", "/nothing").status, 401u);  // not 404 before sign-in
    EXPECT_EQ(http_request(s.port, "GET", "/", {{"Authorization", "Bearer " + password + "x"}}).status, 401u);

    const std::vector<std::vector<std::pair<std::string, std::string>>> ways = {
        {{"Authorization", "Bearer " + password}},
        {{"Authorization", basic("anyone:" + password)}},
        {{"Authorization", "bearer   " + password}},
    };
    for (const auto& headers : ways) {
        auto page = http_request(s.port, "GET", "/", headers);
        EXPECT_EQ(page.status, 200u);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.header("cache-control"), "no-cache");
        EXPECT_EQ(page.header("content-security-policy"),
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                  "object-src 'none'; base-uri 'none'; form-action 'self'");
        EXPECT_NE(page.body.find("<title>Tom &amp; Jerry</title>"), std::string::npos);
    }
    auto by_token = http_request(s.port, "GET", "/index.html?token=" + password);
    EXPECT_EQ(by_token.status, 200u);

    // HEAD, 405 and 404 once signed in.
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + password}};
    auto get = http_request(s.port, "GET", "/", auth);
    auto head = http_request(s.port, "HEAD", "/", auth);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
    auto post = http_request(s.port, "POST", "/", auth, "x");
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_EQ(post.body, "");
    auto missing = http_request(s.port, "GET", "/nothing", auth);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");

    auto stats = http_request(s.port, "GET", "/stats", auth);
    EXPECT_EQ(stats.status, 200u);
    EXPECT_EQ(stats.header("content-type"), "application/json");
    EXPECT_EQ(stats.body.rfind("{\"bytes\":0,\"captured\":0,\"clients\":[],", 0), 0u) << stats.body;

    // Ctrl+C: "shutting down", then exit code 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.stderr_text().find("shutting down"), std::string::npos);
}

TEST(Pylk, BannersAndAddresses) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;  // with PORT standing for the port
    };
    const std::vector<Case> cases = {
        {{"--enable-basic-auth=false"},
         {},
         "login off (--enable-basic-auth=false): anyone who reaches http://127.0.0.1:PORT/ can use this desktop"},
        {{},
         {{"PYLK_PASSWORD", "pw"}},
         "login on: sign in at http://127.0.0.1:PORT/ with the password, or open "
         "http://127.0.0.1:PORT/?token=<password>"},
        {{"--basic-auth-password=opt"}, {}, "login on: sign in at http://127.0.0.1:PORT/ with the password"},
        {{"--addr=0.0.0.0", "--enable-basic-auth=0"}, {}, "anyone who reaches http://localhost:PORT/"},
        {{"--addr=localhost", "--enable-basic-auth=0"}, {}, "anyone who reaches http://localhost:PORT/"},
    };
    for (const auto& c : cases) {
        auto s = start_pylk(c.args, c.env);
        std::string expected = std::regex_replace(c.expected, std::regex("PORT"), std::to_string(s.port));
        EXPECT_TRUE(s.process->wait_for_stderr(expected)) << s.process->stderr_text();
        if (c.args.empty() || c.args[0] != "--addr=0.0.0.0") {
            EXPECT_TRUE(test_support::wait_healthy(s.port));
        }
    }
}

TEST(Pylk, PortZeroPrintsThePortBound) {
    // The system picks the port; both the listening line and the sign-in link must name
    // that port, and it must be the one that answers.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        test_support::TempDir dir;
        std::vector<std::string> args = {"--port=0", "--enable-basic-auth=false"};
        if (tls) args.push_back("--tls");
        auto s = start_pylk(args, {{"PYLK_TLS_DIR", dir.path().string()}}, false);
        const std::string scheme = tls ? "https" : "http";
        const auto line = s.process->wait_for_stderr("listening on ", 60s);
        ASSERT_TRUE(line) << s.process->stderr_text();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*line, m, std::regex("listening on " + scheme + "://127\\.0\\.0\\.1:(\\d+)$")))
            << *line;
        const std::string port = m[1];
        ASSERT_NE(port, "0");
        EXPECT_TRUE(s.process->wait_for_stderr("anyone who reaches " + scheme + "://127.0.0.1:" + port + "/"))
            << s.process->stderr_text();
        const auto health = e2e::run_shell("curl -sk --max-time 30 " + scheme + "://127.0.0.1:" + port + "/healthz");
        EXPECT_EQ(health.output, "ok") << s.process->stderr_text();
    }
}

TEST(Pylk, LoginOffServesThePageToAnyone) {
    auto s = start_pylk({"--enable-basic-auth=false", "--title="});
    ASSERT_TRUE(test_support::wait_healthy(s.port));
    auto page = http_request(s.port, "GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title></title>"), std::string::npos);
}

TEST(Pylk, FatalStartUpErrors) {
    // A favicon that cannot be read: error, exit 1, nothing bound.
    auto favicon = start_pylk({"--favicon=/nonexistent/missing.ico"});
    EXPECT_EQ(favicon.process->wait_exit(), 1);
    EXPECT_NE(favicon.process->stderr_text().find("--favicon /nonexistent/missing.ico: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(favicon.process->stderr_text().find("listening on"), std::string::npos);

    auto bad_ext = start_pylk({"--favicon=logo.jpg"});
    EXPECT_EQ(bad_ext.process->wait_exit(), 1);
    EXPECT_NE(
        bad_ext.process->stderr_text().find("--favicon logo.jpg: expected an .ico, .png, .gif, .webp or .svg file"),
        std::string::npos);

    // A port that is in use: the second server stops at the bind, the first serves on.
    auto first = start_pylk({"--enable-basic-auth=false"});
    ASSERT_TRUE(test_support::wait_healthy(first.port));
    auto second = start_pylk({"--enable-basic-auth=false", "--port=" + std::to_string(first.port)}, {}, false);
    auto code = second.process->wait_exit();
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(second.process->stderr_text().find("bind"), std::string::npos);
    EXPECT_EQ(http_request(first.port, "GET", "/healthz").status, 200u);

    auto unresolvable = start_pylk({"--addr=no-such-host.invalid"});
    EXPECT_NE(unresolvable.process->wait_exit(), 0);
    EXPECT_NE(unresolvable.process->stderr_text().find("could not resolve to any address"), std::string::npos);
}

// Malformed option and environment values never crash the server and fall back to defaults.
TEST(Pylk, MalformedOptionsAndEnvironment) {
    const std::string huge(100000, '9');
    const std::vector<std::vector<std::string>> cases = {
        {"--framerate=nan", "--crf=-5", "--max-kbps=" + huge, "--stripes=-1", "--convert-threads=-3"},
        {"--framerate=inf", "--paintover-delay-ms=1e999", "--coalesce-us=" + huge, "--audio-bitrate=-7"},
        {"--framerate=0", "--resize-scale=nan", "--enable-resize", "--read-only=TRUE"},
        {"--max-upload-mb=" + huge, "--max-record-seconds=inf", "--scroll-px-per-notch=abc"},
        {"--max-record-seconds=nan", "--round-corners=" + huge, "--round-windows=a:1,b,c:x"},
        {"--file-transfers=", "--upload-dir=", "--enable-clipboard=1", "--display=-1", "--encoder-threads=-1"},
        {"--read-only=", "--enable-basic-auth=", "--basic-auth-user=", "--title=" + std::string(100000, 'x')},
    };
    for (const auto& args : cases) {
        auto s =
            start_pylk(args, {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"PYLK_PASSWORD", "\xFF\xFE"}});
        ASSERT_TRUE(s.process->wait_for_stderr("listening on")) << args[0] << "\n" << s.process->stderr_text();
        EXPECT_TRUE(test_support::wait_healthy(s.port)) << args[0];
        EXPECT_NE(s.process->stderr_text().find("file transfer: "), std::string::npos);
        s.process->signal(SIGINT);
        EXPECT_EQ(s.process->wait_exit(), 0) << args[0] << "\n" << s.process->stderr_text();
    }
}

TEST(Pylk, UnsureSwitchesKeepTheSafeSetting) {
    auto s = start_pylk({"--enable-basic-auth=", "--read-only=TRUE", "--enable-resize"},
                        {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}});
    ASSERT_TRUE(s.process->wait_for_stderr("to sign in")) << s.process->stderr_text();
    auto log = s.process->stderr_text();
    EXPECT_NE(log.find("--enable-basic-auth= is neither true nor false; keeping sign-in on"), std::string::npos) << log;
    // TRUE is a true word for this switch: read-only is on, and resizing is ignored with it.
    EXPECT_NE(log.find("--enable-resize is ignored with --read-only: viewers can't resize the desktop"),
              std::string::npos);
    EXPECT_NE(log.find("file transfer: upload,download under /\n"), std::string::npos);
    EXPECT_EQ(http_request(s.port, "GET", "/").status, 401u);
}

}  // namespace
