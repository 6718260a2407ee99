#include "lib/options.h"

#include "common/log.h"
#include "common/numeric.h"
#include "common/text.h"
#include "lib/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace pylk {
namespace {

constexpr std::array<std::string_view, 46> known_options = {
    "adaptive-threads",
    "addr",
    "allowed-hosts",
    "allowed-origins",
    "audio-bitrate",
    "audio-device-name",
    "audio-enabled",
    "basic-auth-password",
    "basic-auth-user",
    "coalesce-us",
    "convert-threads",
    "crf",
    "display",
    "enable-basic-auth",
    "enable-clipboard",
    "enable-resize",
    "encoder-threads",
    "favicon",
    "file-transfers",
    "files-root",
    "framerate",
    "help",
    "max-kbps",
    "max-record-seconds",
    "max-upload-mb",
    "microphone-device",
    "microphone-enabled",
    "min-kbps",
    "paintover-burst",
    "paintover-crf",
    "paintover-delay-ms",
    "port",
    "preset",
    "read-only",
    "resize-scale",
    "round-corners",
    "round-windows",
    "scroll-px-per-notch",
    "stripes",
    "title",
    "tls",
    "tls-cert",
    "tls-key",
    "upload-dir",
    "version",
    "video-bitrate",
};

// A value as a warning shows it: as written when it is text, never raw bytes.
std::string shown_value(std::string_view value) {
    if (!common::is_valid_utf8(value)) return "(not UTF-8)";
    std::string out;
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

std::string shown_option(std::string_view name, std::string_view value) {
    return "--" + shown_value(name) + "=" + shown_value(value);
}

}  // namespace

bool is_known_option(std::string_view name) {
    return std::find(known_options.begin(), known_options.end(), name) != known_options.end();
}

void Options::warn(std::string_view name, std::string text) const {
    if (std::find(warned_names_.begin(), warned_names_.end(), name) != warned_names_.end()) return;
    warned_names_.emplace_back(name);
    common::log::get("pylk")->warn("{}", text);
    warnings_.push_back(std::move(text));
}

void Options::warn_about_unknown_options() const {
    for (const auto& [name, value] : values_) {
        if (!is_known_option(name)) warn(name, "unknown option --" + shown_value(name) + " ignored");
    }
}

Options Options::scan(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) continue;
        std::string rest = arg.substr(2);
        std::string name, value;
        if (auto eq = rest.find('='); eq != std::string::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
        } else {
            name = rest;
            bool next_is_option =
                i + 1 < args.size() && args[i + 1].size() >= 2 && args[i + 1].compare(0, 2, "--") == 0;
            if (i + 1 >= args.size() || next_is_option) {
                value = "true";
            } else {
                value = args[++i];
            }
        }
        for (char& c : name)
            if (c == '_') c = '-';
        options.values_[std::move(name)] = std::move(value);
    }
    return options;
}

std::optional<std::string_view> Options::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::string> Options::option_text(std::string_view name) const {
    if (auto v = get(name)) return std::string(*v);
    return std::nullopt;
}

std::string Options::option_text(std::string_view name, std::string_view fallback) const {
    return std::string(get(name).value_or(fallback));
}

bool Options::option_flag(std::string_view name, bool fallback) const {
    auto v = get(name);
    if (!v) return fallback;
    if (*v == "1" || *v == "on" || *v == "yes" || *v == "true") return true;
    if (*v != "0" && *v != "off" && *v != "no" && *v != "false")
        warn(name, shown_option(name, *v) + " is neither true nor false; using false");
    return false;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, int bits) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (bits < 64 && out > ((std::uint64_t{1} << bits) - 1)) return std::nullopt;
    return out;
}

std::uint64_t Options::option_unsigned(std::string_view name, std::uint64_t fallback, int bits) const {
    auto v = get(name);
    if (!v) return fallback;
    if (auto n = parse_unsigned(*v, bits)) return *n;
    warn(name, fmt::format("{} is not a whole number below 2^{}; using {}", shown_option(name, *v), bits, fallback));
    return fallback;
}

std::optional<double> parse_decimal_number(std::string_view text) {
    std::string_view s = common::trim_unicode_space(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto lower = common::to_lower_ascii(s);
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // digits [ "." digits ] | "." digits, then an optional exponent.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Out of range: from_chars leaves `out` alone; the value is huge or tiny.
    if (ec == std::errc::result_out_of_range) {
        bool tiny =
            s.find_first_of("eE") != std::string_view::npos && s.substr(s.find_first_of("eE") + 1).starts_with('-');
        out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

double Options::option_number(std::string_view name, double fallback) const {
    auto v = get(name);
    if (!v) return fallback;
    auto n = parse_decimal_number(*v);
    if (!n) {
        warn(name, fmt::format("{} is not a number; using {}", shown_option(name, *v), fallback));
        return fallback;
    }
    if (std::signbit(*n)) {
        warn(name, fmt::format("{} is negative; using {}", shown_option(name, *v), fallback));
        return fallback;
    }
    return *n;
}

SafeFlag option_safe_flag(const Options& options, std::string_view name, bool fallback, bool safe,
                          std::string_view safe_meaning) {
    auto v = options.get(name);
    if (!v) return {fallback, std::nullopt};
    auto word = common::to_lower_ascii(*v);
    if (word == "1" || word == "on" || word == "yes" || word == "true") return {true, std::nullopt};
    if (word == "0" || word == "off" || word == "no" || word == "false") return {false, std::nullopt};
    std::string shown = common::is_valid_utf8(*v) ? std::string(*v) : std::string("(not UTF-8)");
    return {safe, "--" + std::string(name) + "=" + shown + " is neither true nor false; " + std::string(safe_meaning)};
}

bool print_help_or_version(const std::vector<std::string>& args, std::ostream& out) {
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            out << usage_text();
            out.flush();
            return true;
        }
    }
    for (const auto& a : args) {
        if (a == "-V" || a == "--version") {
            out << version_line();
            out.flush();
            return true;
        }
    }
    return false;
}

std::uint16_t number_to_u16(double v) { return common::saturate<std::uint16_t>(v); }
std::uint32_t number_to_u32(double v) { return common::saturate<std::uint32_t>(v); }
std::uint64_t number_to_u64(double v) { return common::saturate<std::uint64_t>(v); }
std::int32_t number_to_i32(double v) { return common::saturate<std::int32_t>(v); }
float number_to_f32(double v) {
    // Nearest float; beyond the float range that is infinity (a plain cast would be undefined).
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        double rounded_limit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);  // halfway to the next power
        if (std::fabs(v) >= rounded_limit)
            return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(v > 0 ? 1 : -1));
        return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(v > 0 ? 1 : -1));
    }
    return static_cast<float>(v);
}

std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (v && !common::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        auto comma = text.find(',');
        out.emplace_back(common::trim_unicode_space(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace pylk
