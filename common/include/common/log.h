// Logging set-up shared by both programs: one spdlog logger per target
// ("pylk", "pylk::server", "pylk::video", ...), all writing to one stream (standard
// error unless the program asks for standard output), filtered by a directive list in
// the form "info,pylk::video=debug".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::log {

enum class ColorStyle { never, always, automatic };

enum class Stream { standard_error, standard_output };

struct Directive {
    std::string target;  // empty: the default for every target
    spdlog::level::level_enum level;
};

// Parses "info,pylk::video=debug,pylk::tls=off". Unknown words and empty pieces are
// skipped; a later directive for the same target wins. Never fails.
std::vector<Directive> parse_filter(std::string_view text);

// The level that applies to `target`: the directive with the longest target that is
// the target itself or one of its "::" ancestors; else the default (info when none).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

// Reads the colour style word: "never", "always", anything else automatic.
ColorStyle parse_style(std::string_view text);

// Sets up the process-wide log: filter text (empty: "info"), colour style and the stream
// the lines go to. May be called again (tests); existing loggers take the new levels.
void init(std::string_view filter, ColorStyle style, Stream stream = Stream::standard_error);

// Reads the filter from `filter_var` (default "info") and the style from `style_var`
// (may be empty: automatic), or from NO_COLOR when `honour_no_color` is set.
void init_from_env(const char* filter_var, const char* style_var, bool honour_no_color = false);

// The logger of one target, created on first use with the configured level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Writes out what every logger holds (before the process ends abruptly).
void flush_all();

}  // namespace common::log
