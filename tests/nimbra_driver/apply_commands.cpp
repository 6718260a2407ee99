#include "apply_commands.h"

#include "common/path_text.h"

#include "updater/apply.h"
#include "updater/testing/faulty_swap_files.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace nimbra::driver {
namespace {

namespace fs = std::filesystem;

int apply_usage() {
    std::cerr
        << "usage: nimbra-driver apply EXECUTABLE PACKAGE TEMP-DIR RELAY-URL DEVICE-ID [--read-only] "
           "[--hold-after-staging] [--fault RULE]...\n       nimbra-driver cleanup EXECUTABLE [--temp-root DIR]\n";
    return 2;
}

}  // namespace

int apply_command(const std::vector<std::string>& args) {
    if (args.size() < 5) return apply_usage();
    const fs::path executable = fs::absolute(common::path_from_utf8(args[0]));
    updater::PreparedUpdate update{"0.6.0", fs::absolute(common::path_from_utf8(args[2])),
                                   fs::absolute(common::path_from_utf8(args[1]))};
    bool read_only = false;
    bool hold_after_staging = false;
    updater::testing::FaultySwapFiles files;
    for (std::size_t i = 5; i < args.size(); ++i) {
        if (args[i] == "--read-only") {
            read_only = true;
        } else if (args[i] == "--hold-after-staging") {
            hold_after_staging = true;
        } else if (args[i] == "--fault" && i + 1 < args.size()) {
            if (!files.add_rule(args[++i])) {
                std::cerr << "unknown fault rule: " << args[i] << "\n";
                return 2;
            }
        } else {
            return apply_usage();
        }
    }
    platform::ScopedRunningExecutable running([executable] { return common::Result<fs::path>(executable); });
    if (hold_after_staging) {
        // Where the window's flow stops its session: staged, nothing swapped yet.
        auto staged = updater::stage_update(update, files);
        if (!staged) {
            std::cout << staged.error() << std::endl;
            return 1;
        }
        std::cerr << "staged" << std::endl;
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    auto applied = updater::apply_update_and_restart(update, args[3], read_only, args[4], files);
    if (!applied) {
        std::cout << applied.error() << std::endl;
        return 1;
    }
    std::cout << "ok" << std::endl;
    return 0;
}

int cleanup_command(const std::vector<std::string>& args) {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--temp-root")) return apply_usage();
    const fs::path executable = fs::absolute(common::path_from_utf8(args[0]));
    updater::CleanupSettings settings;
    if (args.size() == 3) settings.temp_root = common::path_from_utf8(args[2]);
    platform::ScopedRunningExecutable running([executable] { return common::Result<fs::path>(executable); });
    updater::cleanup_old_binaries(platform::real_swap_files(), settings);
    return 0;
}

}  // namespace nimbra::driver
