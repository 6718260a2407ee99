// A private X server for tests: Xvfb on the first free display number, with the
// DAMAGE extension (RANDR, MIT-SHM, XFIXES and XTEST are on by default).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

class Xvfb {
public:
    enum class WhenEmpty { keep_running, reset };

    // Starts Xvfb with one screen of the given size and depth 24; throws when it cannot start.
    // By default it runs with -noreset; WhenEmpty::reset gives the X server's own default,
    // a reset whenever its last client leaves.
    explicit Xvfb(int width = 1920, int height = 1080, std::vector<std::string> extra_args = {},
                  WhenEmpty when_empty = WhenEmpty::keep_running);
    ~Xvfb();

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    std::uint64_t pid() const { return process_->pid(); }

    // Runs a command with DISPLAY set to this server; its exit code.
    int run(const std::string& shell_command) const;

private:
    std::unique_ptr<Process> process_;
    std::string display_;
};

}  // namespace test_support
