// pylk: low-latency desktop streaming for the browser.
#include "common/log.h"
#include "common/text.h"
#include "desktop/services.h"
#include "lib/run.h"
#include "options/options.h"
#include "platform/system.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args = pylk::platform::command_line_arguments(argc, argv);
    for (const auto& arg : args) {
        if (!common::is_valid_utf8(arg)) {
            std::fprintf(stderr, "error: an argument is not valid Unicode text\n");
            return 1;
        }
    }
    if (pylk::print_help_or_version(args, std::cout)) {
        if (!std::cout) {
            std::fprintf(stderr, "error: cannot write to standard output\n");
            return 1;
        }
        return 0;
    }
    auto options = pylk::Options::scan(args);
    common::log::init_from_env("PYLK_LOG", "PYLK_LOG_STYLE");
    options.warn_about_unknown_options();
    return pylk::run(options, {pylk::start_desktop_watchers, pylk::start_input, pylk::start_audio,
                               pylk::pick_mic_device, pylk::start_microphone});
}
