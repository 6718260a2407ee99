// The command line: the argument scan into `Options`, the early -h/-V answers and
// the value readers every consumer of an option uses. Option values never produce
// errors: a value that does not read gives the reader's default, with one warning
// that names the value and what is used instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pylk {

class Options {
public:
    // The argument scan (program name excluded). "--name=value" and "--name value";
    // a bare "--name" before another "--option" or at the end is "true"; "_" in a
    // name reads as "-"; the last occurrence of a name wins.
    static Options scan(const std::vector<std::string>& args);

    // Present (possibly empty) or absent.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

    // option_text: the value as written, also when empty; absent gives the default.
    std::optional<std::string> option_text(std::string_view name) const;
    std::string option_text(std::string_view name, std::string_view fallback) const;

    // option_flag: true only for exactly "1", "on", "yes", "true".
    bool option_flag(std::string_view name, bool fallback) const;

    // option_unsigned: an optional "+" and decimal digits that fit `bits` (16, 32, 64).
    std::uint64_t option_unsigned(std::string_view name, std::uint64_t fallback, int bits) const;

    // option_number: a decimal floating-point number ("inf", "nan" included); a
    // negative or unreadable value gives the default.
    double option_number(std::string_view name, double fallback) const;

    // Warns once about every option given that pylk does not know, by its name alone
    // (the value may be a mistyped password).
    void warn_about_unknown_options() const;

    // The warnings given so far, in order; each was also logged.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Records and logs a warning about the option `name`, once per option. The
    // readers run at start-up, on one thread.
    void warn(std::string_view name, std::string text) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
    mutable std::vector<std::string> warnings_;
    mutable std::vector<std::string> warned_names_;
};

// The names of the options pylk reads, without the leading "--".
bool is_known_option(std::string_view name);

// A switch whose wrong reading would open the server (sign-in off, read-only off):
// true and false words are recognised in any letter case, anything else keeps
// `safe` and says so in `warning`.
struct SafeFlag {
    bool value;
    std::optional<std::string> warning;
};
SafeFlag option_safe_flag(const Options& options, std::string_view name, bool fallback, bool safe,
                          std::string_view safe_meaning);

// Prints the usage text or the version line when an argument asks for it, help
// winning over version wherever they stand. True when something was printed.
bool print_help_or_version(const std::vector<std::string>& args, std::ostream& out);

// An optional "+" and decimal digits that fit `bits`; nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int bits);

// Parses the number grammar of option_number; nothing when unreadable.
std::optional<double> parse_decimal_number(std::string_view text);

// Conversions of a read number to the field type a consumer keeps: toward zero,
// saturating at the type's limits, not-a-number giving 0.
std::uint16_t number_to_u16(double v);
std::uint32_t number_to_u32(double v);
std::uint64_t number_to_u64(double v);
std::int32_t number_to_i32(double v);
float number_to_f32(double v);

// Reads an environment variable: its bytes, or nothing when it is unset. Start-up
// passes the real environment, tests a table.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The variable's value when it is set to valid UTF-8 text; otherwise nothing.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name);

// Splits a comma list and trims each piece of white space (empty pieces kept).
std::vector<std::string> split_comma_list(std::string_view text);

}  // namespace pylk
