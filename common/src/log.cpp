#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
// The compiled spdlog instantiates the ANSI sinks only where they are the console's default
// (not on Windows): the definitions come from here.
#include <spdlog/sinks/ansicolor_sink-inl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.h"
#include "terminal.h"

namespace common::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    std::string w(word);
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    if (w == "trace") return spdlog::level::trace;
    if (w == "debug") return spdlog::level::debug;
    if (w == "info") return spdlog::level::info;
    if (w == "warn" || w == "warning") return spdlog::level::warn;
    if (w == "error") return spdlog::level::err;
    if (w == "off") return spdlog::level::off;
    return std::nullopt;
}

// Our own list of loggers rather than spdlog's registry, so that, like the rest of this
// state, they are never destroyed: a thread that is still ending while the process
// exits may log.
struct State {
    std::mutex mutex;
    std::vector<Directive> directives{{"", spdlog::level::info}};
    spdlog::sink_ptr sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
    static State* s = new State;
    return *s;
}

// The message of a line, with every control character, bidi control and byte that is no
// UTF-8 written visibly: values from outside (a supporter's name, a relay's message, a
// file name) go into messages as they came, and none of them may end the line early, start
// a terminal command or reorder what a reader sees.
class VisibleMessage final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (!common::needs_escaping(text)) {
            dest.append(text.data(), text.data() + text.size());
            return;
        }
        const std::string shown = common::escape_controls(text);
        dest.append(shown.data(), shown.data() + shown.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<VisibleMessage>(); }
};

spdlog::sink_ptr make_sink(ColorStyle style, Stream stream = Stream::standard_error) {
    auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
                : style == ColorStyle::never ? spdlog::color_mode::never
                                             : spdlog::color_mode::automatic;
    // ANSI escapes on every system: a Windows console sink would write to the console
    // itself, and a parent reading this process's output through a pipe would get nothing.
    const bool to_stdout = stream == Stream::standard_output;
    if (mode != spdlog::color_mode::never && !terminal::prepare_colours(to_stdout)) mode = spdlog::color_mode::never;
    spdlog::sink_ptr sink;
    if (to_stdout) sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    else sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    // 2026-12-13T13:30:37.123456Z  INFO pylk::server: client 1 connected
    // The time is UTC, as its Z says. Lines end in a bare newline: on Windows the C
    // runtime's text-mode stream turns it into CR LF itself, and spdlog's own CR LF there
    // came out as CR CR LF.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<VisibleMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5!l%$ %n: %*");
    sink->set_formatter(std::move(formatter));
    return sink;
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        Directive d;
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(piece)) {
                d = {"", *level};
            } else {
                d = {std::string(piece), spdlog::level::trace};  // a bare target: everything
            }
        } else {
            auto level = parse_level(trim(piece.substr(eq + 1)));
            if (!level) continue;
            d = {std::string(trim(piece.substr(0, eq))), *level};
        }
        std::erase_if(out, [&](const Directive& o) { return o.target == d.target; });
        out.push_back(std::move(d));
    }
    return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
    auto level = spdlog::level::info;
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            if (!found) level = d.level;
            continue;
        }
        bool matches = target == d.target || (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                                              target.substr(d.target.size(), 2) == "::");
        if (matches && (!found || d.target.size() >= best)) {
            level = d.level;
            best = d.target.size();
            found = true;
        }
    }
    return level;
}

ColorStyle parse_style(std::string_view text) {
    if (text == "never") return ColorStyle::never;
    if (text == "always") return ColorStyle::always;
    return ColorStyle::automatic;
}

void init(std::string_view filter, ColorStyle style, Stream stream) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.directives = parse_filter(filter.empty() ? std::string_view("info") : filter);
    s.sink = make_sink(style, stream);
    for (auto& [name, logger] : s.loggers) {
        logger->sinks().assign(1, s.sink);
        logger->set_level(level_for(s.directives, name));
    }
}

void flush_all() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [name, logger] : s.loggers) logger->flush();
}

void init_from_env(const char* filter_var, const char* style_var, bool honour_no_color) {
    const char* filter = std::getenv(filter_var);
    ColorStyle style = ColorStyle::automatic;
    if (style_var) {
        if (const char* v = std::getenv(style_var)) style = parse_style(v);
    }
    if (honour_no_color) {
        if (const char* v = std::getenv("NO_COLOR"); v && *v) style = ColorStyle::never;
    }
    init(filter ? filter : "info", style);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = s.loggers.find(target); existing != s.loggers.end()) return existing->second;
    if (!s.sink) s.sink = make_sink(ColorStyle::automatic);
    std::string name(target);
    auto logger = std::make_shared<spdlog::logger>(name, s.sink);
    logger->set_level(level_for(s.directives, name));
    logger->flush_on(spdlog::level::trace);
    s.loggers.emplace(std::move(name), logger);
    return logger;
}

}  // namespace common::log
