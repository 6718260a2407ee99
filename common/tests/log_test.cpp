#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "support/file_text.h"
#include "support/hostile_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using spdlog::level::level_enum;

TEST(LogFilter, PicksTheLongestMatchingTarget) {
    auto d = common::log::parse_filter("warn,pylk::video=debug,pylk=error");
    struct Case {
        const char* target;
        level_enum level;
    };
    const Case cases[] = {
        {"pylk", spdlog::level::err},          {"pylk::server", spdlog::level::err},
        {"pylk::video", spdlog::level::debug}, {"pylk::video::x", spdlog::level::debug},
        {"pylk::videos", spdlog::level::err},  // not a child of pylk::video
        {"nimbra", spdlog::level::warn},
    };
    for (const auto& c : cases) EXPECT_EQ(common::log::level_for(d, c.target), c.level) << c.target;
}

TEST(LogFilter, DefaultsAndMalformedPieces) {
    EXPECT_EQ(common::log::level_for(common::log::parse_filter(""), "pylk"), spdlog::level::info);
    // Unknown levels and empty pieces are skipped; a later directive wins.
    auto d = common::log::parse_filter(",,pylk=loud,debug,  info ,pylk::tls=OFF");
    EXPECT_EQ(common::log::level_for(d, "pylk"), spdlog::level::info);
    EXPECT_EQ(common::log::level_for(d, "pylk::tls"), spdlog::level::off);
    // A bare target means every level for it.
    EXPECT_EQ(common::log::level_for(common::log::parse_filter("pylk::login"), "pylk::login"), spdlog::level::trace);
}

TEST(LogStyle, Words) {
    EXPECT_EQ(common::log::parse_style("never"), common::log::ColorStyle::never);
    EXPECT_EQ(common::log::parse_style("always"), common::log::ColorStyle::always);
    EXPECT_EQ(common::log::parse_style("Always"), common::log::ColorStyle::automatic);
    EXPECT_EQ(common::log::parse_style(""), common::log::ColorStyle::automatic);
}

TEST(Log, LoggersTakeTheirLevelFromTheFilter) {
    common::log::init("info,test::quiet=error", common::log::ColorStyle::never);
    EXPECT_FALSE(common::log::get("test::quiet")->should_log(spdlog::level::warn));
    EXPECT_TRUE(common::log::get("test::loud")->should_log(spdlog::level::info));
    common::log::init("debug", common::log::ColorStyle::never);  // re-init updates existing loggers
    EXPECT_TRUE(common::log::get("test::quiet")->should_log(spdlog::level::debug));
}

namespace {

// Standard error's descriptor sent to a file opened as text, the way a console or a parent's
// pipe is open: on Windows the C runtime then turns every LF written into CR LF.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        FILE* f = std::fopen(file.string().c_str(), "w");
        if (f == nullptr) throw std::runtime_error("cannot open " + file.string());
        ::dup2(::fileno(f), 2);
        std::fclose(f);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int saved_ = -1;
};

// The local time zone five hours east of UTC for the object's life.
class ZoneEastOfUtc {
public:
    ZoneEastOfUtc() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        set("XYZ-5");
    }
    ~ZoneEastOfUtc() { saved_ ? set(*saved_) : set(""); }
    ZoneEastOfUtc(const ZoneEastOfUtc&) = delete;
    ZoneEastOfUtc& operator=(const ZoneEastOfUtc&) = delete;

private:
    static void set(const std::string& value) {
#ifdef _WIN32
        ::_putenv_s("TZ", value.c_str());
        ::_tzset();
#else
        if (value.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", value.c_str(), 1);
        ::tzset();
#endif
    }
    std::optional<std::string> saved_;
};

}  // namespace

// A log line's time is UTC whatever the local zone, and the line ends as the system's text
// ends: LF, or CR LF on Windows (never CR CR LF).
TEST(Log, LinesCarryUtcTimeAndOneLineEnd) {
    const auto file = std::filesystem::temp_directory_path() / ("pylk-log-test-" + common::random_hex(6) + ".txt");
    {
        ZoneEastOfUtc zone;
        StderrToFile redirect(file);
        common::log::init("info", common::log::ColorStyle::never);
        common::log::get("test::line")->info("first");
        common::log::get("test::line")->info("second");
        common::log::flush_all();
    }
    const auto now = std::chrono::system_clock::now();
    const std::string text = test_support::read_file(file);
    std::filesystem::remove(file);

#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
#endif
    EXPECT_NE(text.find("test::line: first" + eol + "20"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("test::line: second" + eol)) << text;
    EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second), 6) << text;
    using namespace std::chrono;
    const sys_seconds logged =
        sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
    const auto off = duration_cast<seconds>(now - logged);
    EXPECT_LT(abs(off.count()), 120) << "logged " << text.substr(0, 27) << ", " << off.count() << " s from UTC now";
}

// A value from outside, logged as a field, stays inside its own line and shows every
// control as an escape: one line per event, each beginning with the time, and nothing in
// the file that a terminal or a reader would take as a command or a reordering.
TEST(Log, ValuesFromOutsideCannotForgeLinesOrReachTheTerminal) {
    const auto file = std::filesystem::temp_directory_path() / ("pylk-log-test-" + common::random_hex(6) + ".txt");
    const auto& rows = test_support::hostile_texts();
    {
        StderrToFile redirect(file);
        common::log::init("info", common::log::ColorStyle::never);
        for (const auto& row : rows)
            common::log::get("test::outside")->info("incoming request supporter_name={} end", row.text);
        common::log::flush_all();
    }
    const std::string text = test_support::read_file(file);
    std::filesystem::remove(file);

    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows' line end
        ASSERT_LT(count, rows.size()) << "more lines than events:\n" << text;
        EXPECT_TRUE(line.starts_with("20") &&
                    line.find(" test::outside: incoming request supporter_name=") != std::string::npos &&
                    line.ends_with(" end"))
            << rows[count].what << ": " << line;
        EXPECT_TRUE(common::is_valid_utf8(line)) << rows[count].what;
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << rows[count].what << ": " << line;
        for (const char* hidden : {"\x7F", "\xC2\x9B", "\xC2\x85", "\u202E", "\u2066", "\u2028"})
            EXPECT_EQ(line.find(hidden), std::string::npos) << rows[count].what << ": " << line;
    }
    EXPECT_EQ(count, rows.size()) << text;
}
