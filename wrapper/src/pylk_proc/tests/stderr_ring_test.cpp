#include "pylk_proc/local_server.h"

#include <gtest/gtest.h>

namespace nimbra::pylk_proc {
namespace {

using Lines = std::vector<std::string>;

TEST(StderrRing, LinesAsTheChildWroteThem) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        Lines lines;
    } cases[] = {
        {"LF and CRLF", {"a\nb\r\nc\n"}, {"a", "b", "c"}},
        // A logger's CRLF written through a Windows text-mode stream, which adds its own CR.
        {"CR CR LF", {"a\r\r\nb\r\n"}, {"a", "b"}},
        {"a line split between reads", {"hal", "lo\nwel", "t\n"}, {"hallo", "welt"}},
        {"a character split between reads",
         {"gr\xC3",
          "\xBC\xC3\x9F"
          "e\n"},
         {"gr\u00fc\u00dfe"}},
        {"invalid UTF-8 read on", {"bad \xff\xfe x\n", "after\n"}, {"bad \ufffd\ufffd x", "after"}},
        {"a truncated sequence", {"cut \xE2\x82\n", "ok\n"}, {"cut \ufffd", "ok"}},
        {"a last unterminated line kept", {"one\ntwo"}, {"one", "two"}},
        {"an empty line", {"\n\n"}, {"", ""}},
        {"a lone CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
    };
    for (const auto& c : cases) {
        StderrRing ring;
        LineSplitter splitter(ring);
        for (const auto& r : c.reads) splitter.feed(r);
        splitter.finish();
        EXPECT_EQ(ring.lines(), c.lines) << c.name;
    }
}

TEST(StderrRing, KeepsTheLastTwentyAndTheTailIsTheLastThree) {
    StderrRing ring;
    EXPECT_EQ(ring.tail(), "");
    ring.push("only");
    EXPECT_EQ(ring.tail(), "only");
    for (int i = 2; i <= 25; ++i) ring.push("line " + std::to_string(i));
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 6");
    EXPECT_EQ(lines.back(), "line 25");
    EXPECT_EQ(ring.tail(), "line 23 | line 24 | line 25");
}

TEST(DescribeServerExit, LevelsSummariesAndDetails) {
    const std::string sleep = "Bildschirm im Ruhezustand \u2013 verbinde automatisch neu\u2026";
    const std::string broken = "Bildschirmfreigabe unterbrochen \u2013 starte neu\u2026";
    struct Case {
        std::string tail;
        std::optional<std::int32_t> code;
        LogLevel level;
        std::string summary, detail, start_error;
    } cases[] = {
        {"DXGI: No displays attached", 1, LogLevel::warn, sleep, "Prozess beendet (1)\nDXGI: No displays attached",
         "pylk wurde beim Start beendet (1): DXGI: No displays attached"},
        {"device asleep", 2, LogLevel::error, broken, "Prozess beendet (2)\ndevice asleep",
         "pylk wurde beim Start beendet (2): device asleep"},
        {"the DISPLAY is Disconnected", 0, LogLevel::warn, sleep, "Prozess beendet (0)\nthe DISPLAY is Disconnected",
         "pylk wurde beim Start beendet (0): the DISPLAY is Disconnected"},
        {"display keine Displays", 3, LogLevel::warn, sleep, "Prozess beendet (3)\ndisplay keine Displays",
         "pylk wurde beim Start beendet (3): display keine Displays"},
        {"display not available for capture", 137, LogLevel::warn, sleep,
         "Prozess beendet (137)\ndisplay not available for capture",
         "pylk wurde beim Start beendet (137): display not available for capture"},
        {"", std::nullopt, LogLevel::error, broken, "Prozess beendet (unbekannt)",
         "pylk wurde beim Start beendet (unknown)"},
        {"", static_cast<std::int32_t>(0xC0000005u), LogLevel::error, broken, "Prozess beendet (-1073741819)",
         "pylk wurde beim Start beendet (-1073741819)"},
    };
    for (const auto& c : cases) {
        LocalServerExit exit{c.tail, c.code, 7};
        auto d = describe_server_exit(exit);
        EXPECT_EQ(d.level, c.level) << c.tail;
        EXPECT_EQ(d.summary, c.summary) << c.tail;
        EXPECT_EQ(d.detail, c.detail) << c.tail;
        EXPECT_EQ(early_exit_message(exit), c.start_error) << c.tail;
    }
}

TEST(ServerArgs, InPylksOrder) {
    LocalServerOptions balanced;
    EXPECT_EQ(server_args(balanced, 4321),
              (Lines{"--addr=127.0.0.1", "--port=4321", "--enable-basic-auth=true", "--title=Pylk Remote Support",
                     "--audio-enabled=true", "--file-transfers=upload,download", "--display=0", "--crf=20",
                     "--paintover-crf=12", "--framerate=60", "--max-kbps=25000"}));
    LocalServerOptions other;
    other.read_only = true;
    other.audio_enabled = false;
    other.file_transfers = "download";
    other.display_index = 2;
    other.quality = QualityPreset::low_bandwidth;
    other.extra_args = {"--x=1", "--y"};
    EXPECT_EQ(server_args(other, 1),
              (Lines{"--addr=127.0.0.1", "--port=1", "--enable-basic-auth=true", "--title=Pylk Remote Support",
                     "--audio-enabled=false", "--file-transfers=download", "--read-only", "--display=2", "--crf=26",
                     "--paintover-crf=18", "--framerate=30", "--max-kbps=8000", "--x=1", "--y"}));
    Lines sharp;
    quality_args(QualityPreset::sharp, sharp);
    EXPECT_EQ(sharp, (Lines{"--crf=18", "--paintover-crf=8", "--framerate=60", "--max-kbps=40000"}));
}

}  // namespace
}  // namespace nimbra::pylk_proc
