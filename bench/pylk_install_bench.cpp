// install_pylk_binary with the carried pylk against the shell doing the same work on the
// same data: the first run against "gzip -dc blob > file && sha256sum file", the reuse
// of a verified copy against "sha256sum file". Medians of N runs (default 15).
//   pylk_install_bench [N]
#include "pylk_install/pylk_install.h"
#include "support/build_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

namespace fs = std::filesystem;
using nimbra::pylk_install::install_pylk_binary;

double median_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& measured) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        measured();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "failed: {}\n", command);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    test_support::TempDir dir;
    test_support::ScopedEnv env(Vars{{"LOCALAPPDATA", dir.path().string()}});
    nimbra::win_service::ScopedAccountChecks not_elevated{[] { return false; }, [] { return false; }};
    const auto server = nimbra::pylk_install::embedded_server();
    const fs::path bin = dir / "nimbra-support" / "bin";
    const fs::path copy = dir / "copy";
    const std::string blob = PACKED_PYLK;
    fmt::print("pylk: {:.1f} MB packed, {:.1f} MB unpacked; {} runs each, medians\n", server.gzip.size() / 1e6,
               fs::file_size(STRIPPED_PYLK) / 1e6, runs);

    auto fresh = [&] {
        std::error_code ignored;
        fs::remove_all(bin, ignored);
        fs::remove(copy, ignored);
    };
    double first = median_ms(runs, fresh, [] {
        if (!install_pylk_binary()) std::exit(1);
    });
    double first_peer = median_ms(runs, fresh, [&] {
        shell(fmt::format("gzip -dc '{}' > '{}' && sha256sum '{}' > /dev/null", blob, copy.string(), copy.string()));
    });

    shell(fmt::format("gzip -dc '{}' > '{}'", blob, copy.string()));
    if (!install_pylk_binary()) return 1;
    double reuse = median_ms(
        runs, [] {},
        [] {
            if (!install_pylk_binary()) std::exit(1);
        });
    double reuse_peer = median_ms(
        runs, [] {}, [&] { shell(fmt::format("sha256sum '{}' > /dev/null", copy.string())); });

    fmt::print("first run: install_pylk_binary {:.1f} ms, gzip -dc + sha256sum {:.1f} ms: {:.2f}x (target <= 1.2x)\n",
               first, first_peer, first / first_peer);
    fmt::print("reuse:     install_pylk_binary {:.1f} ms, sha256sum {:.1f} ms: {:.2f}x (target <= 1.1x)\n", reuse,
               reuse_peer, reuse / reuse_peer);
    return 0;
}
