#include "lib/options.h"
#include "lib/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace {

using pylk::Options;

TEST(ArgumentScan, FormsOfOptions) {
    auto o = Options::scan({"plain", "-x", "-", "--read-only", "--port=8080", "--title", "-5", "--flag", "--title2=a=b",
                            "--read_only_x", "--", "--Port=1", "--empty="});
    EXPECT_EQ(o.get("read-only"), "true");  // followed by another option
    EXPECT_EQ(o.get("port"), "8080");
    EXPECT_EQ(o.get("title"), "-5");  // the next word is the value, whatever it holds
    EXPECT_EQ(o.get("flag"), "true");
    EXPECT_EQ(o.get("title2"), "a=b");
    EXPECT_EQ(o.get("read-only-x"), "true");
    EXPECT_EQ(o.get(""), "true");  // a bare "--"
    EXPECT_EQ(o.get("Port"), "1");
    EXPECT_EQ(o.get("empty"), "");
    EXPECT_FALSE(o.get("x"));
    EXPECT_FALSE(o.get("plain"));
    EXPECT_EQ(o.values().size(), 9u);
}

TEST(ArgumentScan, LastWinsAndBareFlagAtTheEnd) {
    auto o = Options::scan({"--port", "8080", "--port", "9090", "--read-only"});
    EXPECT_EQ(o.option_unsigned("port", 6901, 16), 9090u);
    EXPECT_TRUE(o.option_flag("read-only", false));
    auto f = Options::scan({"--read-only", "false"});
    EXPECT_FALSE(f.option_flag("read-only", true));
    EXPECT_EQ(f.values().size(), 1u);
}

TEST(Readers, Flag) {
    struct Case {
        const char* value;
        bool result;
    };
    const Case cases[] = {{"1", true},     {"on", true},    {"yes", true}, {"true", true}, {"", false},
                          {"TRUE", false}, {"True", false}, {"y", false},  {"2", false},   {"no", false}};
    for (const auto& c : cases) {
        auto o = Options::scan({std::string("--audio-enabled=") + c.value});
        EXPECT_EQ(o.option_flag("audio-enabled", true), c.result) << c.value;
    }
    EXPECT_TRUE(Options{}.option_flag("audio-enabled", true));
}

TEST(Readers, Unsigned) {
    struct Case {
        std::string value;
        int bits;
        std::uint64_t result;
    };
    const Case cases[] = {
        {"8080", 16, 8080},
        {"+8080", 16, 8080},
        {"0008080", 16, 8080},
        {"65535", 16, 65535},
        {"70000", 16, 6901},
        {"-1", 16, 6901},
        {" 8080", 16, 6901},
        {"", 16, 6901},
        {"+", 16, 6901},
        {"80.0", 16, 6901},
        {"0", 16, 0},
        {"4294967296", 32, 6901},
        {"18446744073709551615", 64, 18446744073709551615ull},
        {"18446744073709551616", 64, 6901},
        {"99999999999999999999999999999", 64, 6901},
        {"\xFF", 16, 6901},
    };
    for (const auto& c : cases) {
        auto o = Options::scan({"--n=" + c.value});
        EXPECT_EQ(o.option_unsigned("n", 6901, c.bits), c.result) << c.value;
    }
}

TEST(Readers, NumberReadsTheWholeValue) {
    // The whole value is read; negative or unreadable values give the default.
    struct Case {
        std::string value;
        double result;  // NaN stands for "is nan"
    };
    const double def = 24;
    const Case cases[] = {
        {"20", 20},
        {" 20 ", 20},
        {"\t20\n", 20},
        {"+20", 20},
        {"5.", 5},
        {".5", 0.5},
        {"1e3", 1000},
        {"1E+2", 100},
        {"1e-3", 0.001},
        {"-5", def},
        {"-0", def},
        {"20-", def},
        {"10-20", def},
        {"", def},
        {"abc", def},
        {"0x10", def},
        {"1e", def},
        {".", def},
        {"1.2.3", def},
        {"nan(1)", def},
        {"5 5", def},
        {"\xFF", def},
        {"1e999", INFINITY},
        {"inf", INFINITY},
        {"Infinity", INFINITY},
        {"-inf", def},
        {"NaN", NAN},
        {"1e-999", 0},
        {std::string(5000, '9'), INFINITY},
    };
    for (const auto& c : cases) {
        auto o = Options::scan({"--crf=" + c.value});
        double got = o.option_number("crf", def);
        if (std::isnan(c.result)) {
            EXPECT_TRUE(std::isnan(got)) << c.value;
        } else {
            EXPECT_EQ(got, c.result) << c.value;
        }
    }
}

TEST(Readers, OneWarningPerUnreadableValueNamingItAndTheValueUsed) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Options&)> read;
        std::vector<std::string> warnings;
    };
    auto port = [](const Options& o) { o.option_unsigned("port", 6901, 16); };
    auto framerate = [](const Options& o) { o.option_number("framerate", 60); };
    auto flag = [](const Options& o) { o.option_flag("enable-resize", false); };
    const Case cases[] = {
        {{"--port=abc"}, port, {"--port=abc is not a whole number below 2^16; using 6901"}},
        {{"--port=70000"}, port, {"--port=70000 is not a whole number below 2^16; using 6901"}},
        {{"--port=8080"}, port, {}},
        {{}, port, {}},
        {{"--framerate=abc"}, framerate, {"--framerate=abc is not a number; using 60"}},
        {{"--framerate=-5"}, framerate, {"--framerate=-5 is negative; using 60"}},
        {{"--framerate=30.5"}, framerate, {}},
        {{"--framerate=\x1b[2J\n"}, framerate, {"--framerate=\\x1b[2J\\x0a is not a number; using 60"}},
        {{"--framerate=\xFF"}, framerate, {"--framerate=(not UTF-8) is not a number; using 60"}},
        {{"--enable-resize=maybe"}, flag, {"--enable-resize=maybe is neither true nor false; using false"}},
        {{"--enable-resize=TRUE"}, flag, {"--enable-resize=TRUE is neither true nor false; using false"}},
        {{"--enable-resize=no"}, flag, {}},
        {{"--enable-resize"}, flag, {}},
        // Read again (one value read by two consumers): still one warning.
        {{"--port=x"},
         [&](const Options& o) { port(o), port(o); },
         {"--port=x is not a whole number below 2^16; using 6901"}},
    };
    for (const auto& c : cases) {
        auto o = Options::scan(c.args);
        c.read(o);
        EXPECT_EQ(o.warnings(), c.warnings) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST(Readers, UnknownOptionsAreNamedWithoutTheirValue) {
    auto o = Options::scan({"--port=8080", "--basic-auth-pasword=hunter2", "--tls", "--framerat", "60",
                            "--read_only=true", "--video-bitrate=9000"});
    o.warn_about_unknown_options();
    EXPECT_EQ(o.warnings(), (std::vector<std::string>{"unknown option --basic-auth-pasword ignored",
                                                      "unknown option --framerat ignored"}));
    for (const auto& w : o.warnings()) EXPECT_EQ(w.find("hunter2"), std::string::npos);
    // Every option the usage text names is known.
    auto usage = pylk::usage_text();
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        auto end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
        auto name = usage.substr(at + 2, end - at - 2);
        if (name.empty() || name == "flag" || name == "name") continue;  // "--flag=value", "--name value"
        EXPECT_TRUE(pylk::is_known_option(name)) << name;
    }
}

TEST(Conversions, SaturateAndTruncate) {
    EXPECT_EQ(pylk::number_to_u32(NAN), 0u);
    EXPECT_EQ(pylk::number_to_u32(INFINITY), 4294967295u);
    EXPECT_EQ(pylk::number_to_u32(59.9), 59u);
    EXPECT_EQ(pylk::number_to_u32(4294967296.0), 4294967295u);
    EXPECT_EQ(pylk::number_to_u64(1e30), 18446744073709551615ull);
    EXPECT_EQ(pylk::number_to_u16(65535.9), 65535u);
    EXPECT_EQ(pylk::number_to_i32(3e9), 2147483647);
    EXPECT_EQ(pylk::number_to_f32(1e300), INFINITY);
    EXPECT_EQ(pylk::number_to_f32(16), 16.0f);
}

TEST(SafeFlag, UnknownWordsKeepTheSafeSetting) {
    struct Case {
        std::optional<std::string> value;
        bool result;
        bool warned;
    };
    const Case cases[] = {{std::nullopt, false, false}, {"true", true, false},   {"TRUE", true, false},
                          {"Yes", true, false},         {"false", false, false}, {"No", false, false},
                          {"0", false, false},          {"", true, true},        {"2", true, true},
                          {"\xFF", true, true}};
    for (const auto& c : cases) {
        Options o;
        if (c.value) o.set("read-only", *c.value);
        auto f = pylk::option_safe_flag(o, "read-only", false, true, "keeping read-only on");
        EXPECT_EQ(f.value, c.result) << c.value.value_or("(absent)");
        EXPECT_EQ(f.warning.has_value(), c.warned);
    }
}

TEST(CommaList, TrimsPiecesKeepsCase) {
    auto l = pylk::split_comma_list(" upload , download ,,Upload");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "upload");
    EXPECT_EQ(l[1], "download");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "Upload");
}

TEST(HelpAndVersion, HelpWinsWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        int printed;  // 0 nothing, 1 help, 2 version
    };
    const Case cases[] = {
        {{"-h"}, 1},       {{"--help"}, 1},        {{"-V"}, 2}, {{"--version"}, 2}, {{"-V", "-h"}, 1},
        {{"-h", "-V"}, 1}, {{"--title", "-h"}, 1}, {{"-v"}, 0}, {{"-help"}, 0},     {{"--HELP"}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        bool printed = pylk::print_help_or_version(c.args, out);
        EXPECT_EQ(printed, c.printed != 0);
        if (c.printed == 1) {
            EXPECT_EQ(out.str(), pylk::usage_text());
        } else if (c.printed == 2) {
            EXPECT_EQ(out.str(), "pylk 0.4.1\n");
        }
    }
}

TEST(HelpAndVersion, UsageTextShape) {
    auto text = pylk::usage_text();
    EXPECT_EQ(
        text.rfind("pylk 0.4.1: low-latency desktop streaming for the browser.\n\nUsage: pylk [--flag=value]...\n", 0),
        0u);
    EXPECT_NE(text.find("  --addr, --port                listen address (default 127.0.0.1, 6901)\n"),
              std::string::npos);
    EXPECT_EQ(text.find("ADDR_DEFAULT"), std::string::npos);
    EXPECT_NE(text.find("http://ADDR:PORT/"), std::string::npos);
    EXPECT_NE(text.find("                                tuning (default 4, 0)\n\nDesktop (this PC's screen):\n"),
              std::string::npos);
    EXPECT_NE(text.find("  --scroll-px-per-notch         pixels one wheel notch scrolls (default 180)\n\nFiles and "
                        "recordings:\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nAgents and scripts can use GET /screenshot, /record and /wait; see "), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
