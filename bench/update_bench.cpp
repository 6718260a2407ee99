// The update download and unpacking against the usual tools, on loopback, in one run:
//   - prepare_update (download, SHA-256, the executable check) of a 512 MiB package served
//     by our relay, against `curl -s -o F URL && sha256sum F` (target: at least 1.5 times as
//     fast), with `curl -s -o F URL` alone for scale;
//   - extract_update_package of a 512 MiB stored ZIP against `unzip -q` (target: at least
//     0.8 times as fast);
//   - the peak resident size growth of both (target: at most 32 MiB).
// Run from the build folder: bench/update_bench [MiB]
#include "platform/update_files.h"
#include "support/build_file.h"
#include "support/process.h"
#include "updater/download.h"
#include "updater/package.h"
#include "updater/sha256.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peak resident size so far, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// `mib` MiB of bytes that do not compress, written in pieces behind `prefix`.
void write_payload(const fs::path& path, const std::string& prefix, std::size_t mib) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << prefix;
    std::string piece(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t m = 0; m < mib; ++m) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(piece.data() + i, &x, 8);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

std::string file_sha256(const fs::path& path) {
    nimbra::updater::Sha256 hash;
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        hash.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    return hash.hex_digest();
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    char pattern[] = "/tmp/update-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const fs::path serve = dir / "serve", install = dir / "install", temp = dir / "temp";
    fs::create_directories(serve);
    fs::create_directories(install);
    fs::create_directories(temp);

    // An executable package: its unpacking is a two-byte check, so the figure is the download.
    write_payload(serve / "pkg.exe", "MZ", mib);
    const auto size = fs::file_size(serve / "pkg.exe");
    const std::string digest = file_sha256(serve / "pkg.exe");

    // The relay in a process of its own, so that only our side counts in the peak.
    auto relay = std::make_unique<test_support::Process>(
        test_support::Process::Spec{NIMBRA_RELAY, {"--listen", "127.0.0.1:0", "--update-dir", serve.string()}, {}});
    for (int i = 0; i < 600 && relay->stdout_text().find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string tunnel = relay->stdout_text();
    if (tunnel.find("ws://") != 0) {
        std::cerr << "nimbra-relay did not start: " << relay->stderr_text() << "\n";
        return 1;
    }
    tunnel = tunnel.substr(0, tunnel.find('\n'));
    const std::string url = "http://" + tunnel.substr(5, tunnel.size() - 5 - 7) + "/downloads/pkg.exe";
    nimbra::platform::ScopedRunningExecutable executable(
        [&] { return common::Result<fs::path>(install / "Nimbra-Support"); });

    nimbra::updater::AvailableUpdate update{.current_version = "0.5.2",
                                            .version = "9.9.9",
                                            .url = url,
                                            .filename = "pkg.exe",
                                            .sha256 = digest,
                                            .size = size};
    nimbra::updater::DownloadSettings settings;
    settings.temp_root = temp;
    settings.max_package_bytes = size;

    const long peak_before = peak_kib();
    auto start = Clock::now();
    std::optional<common::Result<nimbra::updater::PreparedUpdate>> prepared;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await nimbra::updater::prepare_update(update, {}, settings);
                prepared.emplace(std::move(r));
            },
            asio::detached);
        io.run();
    }
    const double ours = seconds_since(start);
    const long peak_download = peak_kib();
    if (!prepared || !*prepared) {
        std::cerr << "prepare_update failed: " << (prepared ? prepared->error() : "") << "\n";
        return 1;
    }
    fs::remove_all(prepared->value().temp_dir);

    const fs::path fetched = dir / "fetched";
    start = Clock::now();
    run_shell(
        fmt::format("curl -s -o '{}' '{}' && sha256sum '{}' > /dev/null", fetched.string(), url, fetched.string()));
    const double curl_and_sum = seconds_since(start);
    fs::remove(fetched);
    start = Clock::now();
    run_shell(fmt::format("curl -s -o '{}' '{}'", fetched.string(), url));
    const double curl_alone = seconds_since(start);
    fs::remove(fetched);
    fs::remove(serve / "pkg.exe");

    // A stored ZIP with both programs and the payload.
    const fs::path payload = dir / "payload.bin";
    write_payload(payload, "", mib);
    const fs::path archive = dir / "pkg.zip";
    {
        int error = 0;
        zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        const std::string mz = "MZ";
        for (const char* name : {"Nimbra Support.exe", "pylk.exe"}) {
            zip_int64_t i = zip_file_add(z, name, zip_source_buffer(z, mz.data(), mz.size(), 0), 0);
            zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
        }
        zip_int64_t i = zip_file_add(z, "payload.bin", zip_source_file(z, payload.c_str(), 0, -1), 0);
        zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
        if (zip_close(z) != 0) return 1;
    }
    fs::remove(payload);
    const fs::path ours_dir = dir / "ours", theirs_dir = dir / "theirs";
    fs::create_directories(ours_dir);
    start = Clock::now();
    auto unpacked = nimbra::updater::extract_update_package(archive, ours_dir);
    const double ours_unpack = seconds_since(start);
    const long peak_unpack = peak_kib();
    if (!unpacked) {
        std::cerr << "extract_update_package failed: " << unpacked.error() << "\n";
        return 1;
    }
    fs::remove_all(ours_dir);
    start = Clock::now();
    run_shell(fmt::format("unzip -q -o '{}' -d '{}'", archive.string(), theirs_dir.string()));
    const double unzip_time = seconds_since(start);

    std::cout << fmt::format("package {} MiB on loopback from nimbra-relay\n", mib);
    std::cout << fmt::format("  prepare_update (download + SHA-256):  {:7.3f} s\n", ours);
    std::cout << fmt::format("  curl -o F && sha256sum F:             {:7.3f} s   ratio {:.2f}x (target >= 1.5x)\n",
                             curl_and_sum, curl_and_sum / ours);
    std::cout << fmt::format("  curl -o F alone (scale):              {:7.3f} s\n", curl_alone);
    std::cout << fmt::format("stored ZIP of {} MiB\n", mib);
    std::cout << fmt::format("  extract_update_package:               {:7.3f} s\n", ours_unpack);
    std::cout << fmt::format("  unzip -q:                             {:7.3f} s   ratio {:.2f}x (target >= 0.8x)\n",
                             unzip_time, unzip_time / ours_unpack);
    std::cout << fmt::format("peak resident growth: download {:.1f} MiB, unpacking {:.1f} MiB (target <= 32 MiB)\n",
                             (peak_download - peak_before) / 1024.0, (peak_unpack - peak_before) / 1024.0);
    relay.reset();
    fs::remove_all(dir);
    return 0;
}
