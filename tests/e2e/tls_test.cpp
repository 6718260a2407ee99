// The real pylk binary with HTTPS: the kept certificate as openssl sees it, reuse
// across restarts, given PEM files, start-up errors, and what the TLS port does with
// clients that are not TLS clients.
#include "e2e/pylk_server.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using e2e::run_shell;
using e2e::start_pylk;
using test_support::TempDir;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string https(unsigned short port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

// The serial number of the certificate the server presents.
std::string served_serial(unsigned short port) {
    return run_shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " 2>/dev/null | openssl x509 -noout -serial")
        .output;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Tls, KeptCertificateServedAndReused) {
    TempDir dir;
    const fs::path folder = dir / "keep";
    const fs::path kept = folder / "pylk-tls.pem";
    std::map<std::string, std::optional<std::string>> env = {{"PYLK_TLS_DIR", folder.string()},
                                                             {"PYLK_PASSWORD", "pw"},
                                                             {"COMPUTERNAME", "MYPC"},
                                                             {"HOSTNAME", std::nullopt}};
    std::string serial;
    {
        auto s = start_pylk({"--tls", "--allowed-hosts=.example.com, *"}, env);
        auto& p = *s.process;
        const std::string port = std::to_string(s.port);
        ASSERT_TRUE(p.wait_for_stderr("listening on https://127.0.0.1:" + port)) << p.stderr_text();
        EXPECT_TRUE(p.wait_for_stderr("login on: sign in at https://127.0.0.1:" + port + "/ with the password"));
        EXPECT_TRUE(contains(p.stderr_text(),
                             "made a self-signed certificate for *.example.com, 127.0.0.1, ::1, localhost, mypc in " +
                                 kept.string() + "; browsers warn about it once"))
            << p.stderr_text();
        EXPECT_TRUE(contains(p.stderr_text(), "HTTPS with the certificate " + kept.string()));

        // The file: owner-only, in a folder of its own, nothing temporary left.
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

        auto x509 = run_shell("openssl x509 -in " + quoted(kept) + " -noout -text -serial");
        ASSERT_EQ(x509.code, 0) << x509.output;
        for (const char* part :
             {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "ASN1 OID: prime256v1",
              "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
              "DNS:*.example.com, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:localhost, DNS:mypc"}) {
            EXPECT_TRUE(contains(x509.output, part)) << part << "\n" << x509.output;
        }
        auto key = run_shell("openssl pkey -in " + quoted(kept) + " -noout -text");
        EXPECT_TRUE(contains(key.output, "Private-Key: (256 bit)")) << key.output;
        serial = x509.output.substr(x509.output.find("serial="));
        EXPECT_EQ(served_serial(s.port), serial);

        // TLS 1.3 and 1.2, ALPN http/1.1.
        for (const char* version : {"-tls1_3", "-tls1_2"}) {
            auto hello = run_shell("openssl s_client -connect 127.0.0.1:" + port + " -alpn h2,http/1.1 " + version);
            EXPECT_TRUE(contains(hello.output, "ALPN protocol: http/1.1")) << hello.output;
            EXPECT_TRUE(contains(hello.output, std::string("New, TLSv1.") + version[6])) << hello.output;
        }

        // curl: HTTP/1.1 through ALPN, HTTP/2 by prior knowledge when it offers no ALPN.
        auto health = run_shell("curl -sk -w ' %{http_version}' " + https(s.port, "/healthz"));
        EXPECT_EQ(health.output, "ok 1.1");
        auto h2 =
            run_shell("curl -sk --http2-prior-knowledge --no-alpn -w ' %{http_version}' " + https(s.port, "/healthz"));
        EXPECT_EQ(h2.output, "ok 2");
        auto page =
            run_shell("curl -sk --http2-prior-knowledge --no-alpn -H 'Authorization: Bearer pw' " + https(s.port, "/"));
        EXPECT_TRUE(contains(page.output, "<title>Pylk Computer Stream</title>")) << page.output;
        auto refused = run_shell("curl -sk --http2-prior-knowledge --no-alpn -o /dev/null -w '%{http_code}' " +
                                 https(s.port, "/"));
        EXPECT_EQ(refused.output, "401");

        p.signal(SIGINT);
        EXPECT_EQ(p.wait_exit(), 0);
    }
    // The next start serves the same certificate, with its old names.
    auto s = start_pylk({"--tls", "--allowed-hosts=other.example"}, env);
    ASSERT_TRUE(s.process->wait_for_stderr("listening on https://")) << s.process->stderr_text();
    EXPECT_FALSE(contains(s.process->stderr_text(), "made a self-signed"));
    EXPECT_EQ(served_serial(s.port), serial);
    auto names = run_shell("openssl x509 -in " + quoted(kept) + " -noout -ext subjectAltName");
    EXPECT_TRUE(contains(names.output, "DNS:*.example.com")) << names.output;
    EXPECT_FALSE(contains(names.output, "other.example"));
}

TEST(Tls, NonAsciiComputerNameIsLeftOut) {
    TempDir dir;
    auto s = start_pylk({"--tls"}, {{"PYLK_TLS_DIR", dir.path().string()}, {"COMPUTERNAME", "B\xC3\x9CRO"}});
    ASSERT_TRUE(s.process->wait_for_stderr("listening on https://")) << s.process->stderr_text();
    auto log = s.process->stderr_text();
    EXPECT_TRUE(contains(log, "leaving \"b\xC3\x9Cro\" out of the certificate's names")) << log;
    EXPECT_TRUE(contains(log, "made a self-signed certificate for 127.0.0.1, ::1, localhost in")) << log;
}

TEST(Tls, GivenFilesOfEveryKeyForm) {
    TempDir dir;
    const std::string d = quoted(dir.path());
    auto made = run_shell("cd " + d +
                          " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-pkcs8.pem"
                          " && openssl pkey -in rsa-pkcs8.pem -traditional -out rsa-pkcs1.pem"
                          " && openssl ecparam -name prime256v1 -genkey -noout -out ec-sec1.pem"
                          " && openssl pkey -in ec-sec1.pem -out ec-pkcs8.pem");
    ASSERT_EQ(made.code, 0) << made.output;
    struct Case {
        const char* key;
        const char* label;
    };
    const Case cases[] = {{"rsa-pkcs1.pem", "-----BEGIN RSA PRIVATE KEY-----"},
                          {"rsa-pkcs8.pem", "-----BEGIN PRIVATE KEY-----"},
                          {"ec-sec1.pem", "-----BEGIN EC PRIVATE KEY-----"},
                          {"ec-pkcs8.pem", "-----BEGIN PRIVATE KEY-----"}};
    for (const auto& c : cases) {
        const fs::path key = dir / c.key;
        std::ifstream in(key);
        std::string first_line;
        std::getline(in, first_line);
        ASSERT_EQ(first_line, c.label) << c.key;
        const fs::path cert = dir / (std::string(c.key) + ".crt");
        auto req =
            run_shell("openssl req -x509 -key " + quoted(key) + " -subj /CN=localhost -days 2 -out " + quoted(cert));
        ASSERT_EQ(req.code, 0) << req.output;

        TempDir kept;
        auto s = start_pylk({"--tls-cert=" + cert.string(), "--tls-key=" + key.string(), "--tls"},
                            {{"PYLK_TLS_DIR", kept.path().string()}});
        ASSERT_TRUE(s.process->wait_for_stderr("listening on https://")) << c.key << "\n" << s.process->stderr_text();
        EXPECT_TRUE(contains(s.process->stderr_text(), "HTTPS with the certificate " + cert.string()));
        EXPECT_EQ(run_shell("curl -sk " + https(s.port, "/healthz")).output, "ok") << c.key;
        auto presented = run_shell("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) +
                                   " 2>/dev/null | openssl x509 -noout -subject");
        EXPECT_TRUE(contains(presented.output, "CN = localhost")) << presented.output;
        // Given files win over --tls: no kept certificate is made.
        EXPECT_TRUE(fs::is_empty(kept.path())) << c.key;
    }
}

TEST(Tls, BrokenSetUpStopsStartUp) {
    TempDir dir;
    const std::string d = quoted(dir.path());
    ASSERT_EQ(run_shell("cd " + d +
                        " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem"
                        " && openssl ecparam -name prime256v1 -genkey -noout -out other.pem"
                        " && openssl req -x509 -key key.pem -subj /CN=localhost -days 2 -out cert.pem"
                        " && head -c 300 cert.pem > truncated.pem"
                        " && printf 'not a folder' > file")
                  .code,
              0);
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string together =
        "--tls-cert and --tls-key go together: give both, or --tls for a self-signed certificate";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const Case cases[] = {
        {{"--tls-cert=" + cert}, {}, together},
        {{"--tls-key=" + key, "--tls"}, {}, together},
        {{"--tls-cert=" + (dir / "missing.pem").string(), "--tls-key=" + key},
         {},
         "reading the certificate " + (dir / "missing.pem").string() + ": I/O error: No such file or directory"},
        {{"--tls-cert=" + cert, "--tls-key=" + cert}, {}, "reading the key " + cert + ": no items found"},
        {{"--tls-cert=" + (dir / "truncated.pem").string(), "--tls-key=" + key},
         {},
         "reading the certificate " + (dir / "truncated.pem").string() +
             ": missing section end marker: \"-----END CERTIFICATE-----\""},
        {{"--tls-cert=" + cert, "--tls-key=" + (dir / "other.pem").string()},
         {},
         "the certificate and key don't work together: "},
        {{"--tls"},
         {{"PYLK_TLS_DIR", (dir / "file/pylk").string()}},
         "creating " + (dir / "file/pylk").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        auto s = start_pylk(c.args, c.env);
        EXPECT_EQ(s.process->wait_exit(), 1) << c.error;
        auto log = s.process->stderr_text();
        EXPECT_TRUE(contains(log, "error: " + c.error)) << log;
        EXPECT_FALSE(contains(log, "listening on")) << log;
    }
}

TEST(Tls, WhereTheKeptFileLives) {
    TempDir dir;
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME",
         {{"PYLK_TLS_DIR", std::nullopt}, {"XDG_CONFIG_HOME", (dir / "xdg").string()}},
         dir / "xdg/pylk/pylk-tls.pem"},
        {"HOME",
         {{"PYLK_TLS_DIR", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (dir / "home").string()}},
         dir / "home/.config/pylk/pylk-tls.pem"},
        {"working folder",
         {{"PYLK_TLS_DIR", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
         dir / "cwd/pylk/pylk-tls.pem"},
    };
    fs::create_directory(dir / "cwd");
    for (const auto& c : cases) {
        auto env = c.env;
        env.emplace("PYLK_LOG_STYLE", "never");
        auto display = e2e::display_for(env);
        test_support::Process p(
            {"/bin/sh", {"-c", "cd " + quoted(dir / "cwd") + " && exec " + PYLK_BINARY + " --tls --port=0"}, env});
        ASSERT_TRUE(p.wait_for_stderr("listening on https://")) << c.name << "\n" << p.stderr_text();
        EXPECT_TRUE(fs::exists(c.expected)) << c.name << "\n" << p.stderr_text();
        EXPECT_TRUE(contains(p.stderr_text(), "HTTPS with the certificate " + (c.name == std::string("working folder")
                                                                                   ? std::string("pylk/pylk-tls.pem")
                                                                                   : c.expected.string())))
            << p.stderr_text();
    }
}

int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes; false if it is still open after the timeout.
bool closed_by_server(int fd, std::string& received, int timeout_ms) {
    char buffer[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(Tls, ClientsThatAreNoTlsClients) {
    TempDir dir;
    auto s = start_pylk({"--tls"}, {{"PYLK_TLS_DIR", dir.path().string()}, {"PYLK_LOG", "info,pylk::tls=debug"}});
    ASSERT_TRUE(s.process->wait_for_stderr("listening on https://")) << s.process->stderr_text();

    // Plain HTTP gets no answer; the connection is closed and a debug line says why.
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    EXPECT_TRUE(closed_by_server(fd, received, 30000));
    EXPECT_TRUE(received.find("HTTP/") == std::string::npos) << received;
    ::close(fd);
    EXPECT_TRUE(s.process->wait_for_stderr("TLS handshake: ")) << s.process->stderr_text();

    // A client that connects and says nothing is let go after the handshake limit, silently.
    fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    const auto before = s.process->stderr_text();
    received.clear();
    EXPECT_TRUE(closed_by_server(fd, received, 30000));
    EXPECT_EQ(received, "");
    ::close(fd);
    EXPECT_EQ(s.process->stderr_text(), before);
    // Serving goes on.
    EXPECT_EQ(run_shell("curl -sk " + https(s.port, "/healthz")).output, "ok");
}

}  // namespace
