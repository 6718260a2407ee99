// The command line and the environment: every reader over arguments from the input.
#include "fuzz_input.h"
#include "options/options.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylk;
    const auto args = fuzz::split_at_nul(fuzz::as_text(data, size));
    std::ostringstream printed;
    print_help_or_version(args, printed);
    const Options options = Options::scan(args);
    for (const auto& [name, value] : options.values()) {
        (void)options.option_text(name);
        (void)options.option_flag(name, false);
        (void)options.option_unsigned(name, 6901, 16);
        (void)options.option_unsigned(name, 1, 64);
        (void)number_to_u16(options.option_number(name, 60));
        (void)number_to_i32(options.option_number(name, -1));
        (void)number_to_f32(options.option_number(name, 1));
        (void)option_safe_flag(options, name, true, true, "on");
        (void)split_comma_list(value);
        (void)parse_decimal_number(value);
    }
    // The environment reader over the same pieces, each NAME=VALUE.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
        for (const auto& piece : args)
            if (piece.starts_with(std::string(name) + "=")) return piece.substr(std::string_view(name).size() + 1);
        return std::nullopt;
    };
    (void)utf8_env(env, "PYLK_PASSWORD");
    (void)utf8_env(env, "PYLK_LOG");
    return 0;
}
