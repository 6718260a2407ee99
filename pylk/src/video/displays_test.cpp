#include "video/displays.h"

#include "video/log_capture_test.h"
#include "video/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace pylk {
namespace {

using platform::DisplayMode;
using platform::DisplayOutput;
using ::testing::HasSubstr;
using ::testing::Not;

DisplayOutput output(std::string name, int left, int top, int width, int height, bool primary = false,
                     bool attached = true) {
    DisplayOutput o;
    o.device_name = std::move(name);
    o.left = left;
    o.top = top;
    o.right = left + width;
    o.bottom = top + height;
    o.primary = primary;
    o.attached = attached;
    return o;
}

DisplayMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t bpp = 32, std::uint32_t hz = 60) {
    static std::uint64_t next_id = 1;
    return DisplayMode{w, h, bpp, hz, next_id++};
}

class FakeDisplaySystem : public platform::DisplaySystem {
public:
    std::vector<DisplayOutput> outputs;
    std::optional<double> dpi;
    bool dpi_aware = true;
    std::map<std::string, DisplayMode> current;
    std::map<std::string, std::vector<DisplayMode>> listed;

    bool make_dpi_aware() override { return dpi_aware; }
    std::vector<DisplayOutput> enumerate_outputs() override { return outputs; }
    std::optional<double> effective_dpi(const DisplayOutput&) override { return dpi; }
    std::optional<DisplayMode> current_mode(const std::string& device) override {
        auto it = current.find(device);
        if (it == current.end()) return std::nullopt;
        return it->second;
    }
    std::vector<DisplayMode> modes(const std::string& device) override { return listed[device]; }
    // Switches `current` (when the answer is success) and records the call.
    int change_answer = platform::mode_change_failed;
    std::vector<DisplayMode> changes;
    int change_mode(const std::string& device, const DisplayMode& m) override {
        changes.push_back(m);
        if (change_answer == platform::mode_change_successful) current[device] = m;
        return change_answer;
    }
    common::Result<std::unique_ptr<platform::Duplication>> duplicate(const DisplayOutput&) override {
        return common::make_error("no duplication in this fake");
    }
};

std::vector<std::string> names(const std::vector<DisplayOutput>& outputs) {
    std::vector<std::string> n;
    for (const auto& o : outputs) n.push_back(o.device_name);
    return n;
}

TEST(Displays, ListsThePrimaryFirstThenByTopAndLeft) {
    struct Case {
        const char* what;
        std::vector<DisplayOutput> outputs;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"primary right of another at a negative left",
         {output("left", -1920, 0, 1920, 1080), output("main", 0, 0, 2560, 1440, true)},
         {"main", "left"}},
        {"three stacked above the primary: by top, then by left",
         {output("main", 0, 0, 1920, 1080, true), output("b", 1920, -1080, 1920, 1080),
          output("c", -3000, -2160, 1920, 1080), output("a", 0, -1080, 1920, 1080)},
         {"main", "c", "a", "b"}},
        {"equal places keep the platform's order",
         {output("x", 100, 100, 800, 600), output("y", 100, 100, 800, 600), output("main", 0, 0, 800, 600, true)},
         {"main", "x", "y"}},
        {"detached displays are left out",
         {output("off", -800, 0, 800, 600, false, false), output("main", 0, 0, 800, 600, true)},
         {"main"}},
        {"no displays", {}, {}},
    };
    for (const auto& c : cases) {
        FakeDisplaySystem system;
        system.outputs = c.outputs;
        Displays displays(system);
        EXPECT_EQ(names(displays.enumerate_outputs()), c.expected) << c.what;
    }
}

TEST(Displays, InitLogsTheDisplaysAndSelectsFromTheOption) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t selected;
        bool warns;
    };
    const Case cases[] = {
        {std::nullopt, 0, false}, {":1", 1, false}, {"+1", 1, false}, {"::1", 1, false},
        {"1", 1, false},          {"0", 0, false},  {"-1", 0, false}, {"x", 0, false},
        {"", 0, false},           {"+", 0, false},  {"1x", 0, false}, {"99999999999999999999999", 0, false},
        {"5", 0, true},           {"2", 0, true},
    };
    for (const auto& c : cases) {
        FakeDisplaySystem system;
        system.outputs = {output("DP-1", 0, 0, 1920, 1080, true), output("HDMI-1", -1280, 0, 1280, 1024)};
        Displays displays(system);
        Options options;
        if (c.value) options.set("display", *c.value);
        testing::LogCapture logs({"pylk::win"});
        displays.init(options);
        const std::string text = logs.text();
        const std::string label = c.value.value_or("(none)");
        EXPECT_EQ(displays.selected_display(), c.selected) << label;
        EXPECT_THAT(text, HasSubstr("display 0: DP-1 1920x1080 at (0, 0) (primary)")) << label;
        EXPECT_THAT(text, HasSubstr("display 1: HDMI-1 1280x1024 at (-1280, 0)\n")) << label;
        if (c.warns) {
            EXPECT_THAT(text, HasSubstr("no display " + *c.value + "; using the primary display")) << label;
        } else {
            EXPECT_THAT(text, Not(HasSubstr("no display"))) << label;
        }
    }
}

TEST(Displays, WithoutDisplaysAnyNumberFallsBackToThePrimary) {
    FakeDisplaySystem system;
    system.dpi_aware = false;
    Displays displays(system);
    Options options;
    options.set("display", "0");
    testing::LogCapture logs({"pylk::win"});
    displays.init(options);
    EXPECT_THAT(logs.text(), HasSubstr("could not make pylk DPI aware; a scaled display may stream blurry"));
    EXPECT_THAT(logs.text(), HasSubstr("no display 0; using the primary display"));
    EXPECT_FALSE(displays.open_selected_output());
    EXPECT_EQ(displays.display_scale(), 1.0);
    auto modes = displays.list_display_modes();
    ASSERT_FALSE(modes.ok());
    EXPECT_EQ(modes.error(), "no display");
}

TEST(Displays, SelectedOutputComesFromAFreshList) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1920, 1080, true), output("side", 1920, 0, 1280, 1024)};
    Displays displays(system);
    Options options;
    options.set("display", "1");
    displays.init(options);
    ASSERT_TRUE(displays.open_selected_output());
    EXPECT_EQ(displays.open_selected_output()->device_name, "side");
    system.outputs.pop_back();  // unplugged
    EXPECT_FALSE(displays.open_selected_output());
}

TEST(Displays, ScaleIsTheEffectiveDpiOver96) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1920, 1080, true)};
    Displays displays(system);
    system.dpi = 144;
    EXPECT_DOUBLE_EQ(displays.display_scale(), 1.5);
    system.dpi = std::nullopt;
    EXPECT_DOUBLE_EQ(displays.display_scale(), 1.0);
}

std::vector<std::string> sizes(const std::vector<DisplayMode>& modes) {
    std::vector<std::string> s;
    for (const auto& m : modes) s.push_back(std::to_string(m.width) + "x" + std::to_string(m.height));
    return s;
}

TEST(DisplayModes, OnlyUsableModesOnePerSizeAscendingByArea) {
    struct Case {
        const char* what;
        DisplayMode current;
        std::vector<DisplayMode> offered;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"other depths are left out",
         mode(1024, 768),
         {mode(800, 600, 16), mode(1024, 768, 16), mode(800, 600), mode(1024, 768)},
         {"800x600", "1024x768"}},
        {"other refresh rates are left out",
         mode(1024, 768),
         {mode(800, 600, 32, 75), mode(1024, 768), mode(1280, 720, 32, 59)},
         {"1024x768"}},
        {"odd and small sizes never",
         mode(1920, 1080),
         {mode(1366, 767), mode(1365, 768), mode(639, 480), mode(640, 479), mode(640, 480), mode(1920, 1080)},
         {"640x480", "1920x1080"}},
        {"4,096,000 pixels are allowed, more only when current",
         mode(1920, 1080),
         {mode(2560, 1600), mode(3840, 2160), mode(1920, 1080)},
         {"1920x1080", "2560x1600"}},
        {"a large current mode is kept",
         mode(3840, 2160),
         {mode(3840, 2160), mode(1920, 1080), mode(5120, 2880)},
         {"1920x1080", "3840x2160"}},
        {"equal areas keep the platform's order",
         mode(1200, 800),
         {mode(1200, 800), mode(800, 1200), mode(960, 1000)},
         {"1200x800", "800x1200", "960x1000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sizes(usable_modes(c.offered, c.current)), c.expected) << c.what;
}

TEST(DisplayModes, TheFirstModeOfASizeSurvives) {
    DisplayMode first = mode(800, 600), second = mode(800, 600), current = mode(1024, 768);
    auto modes = usable_modes({first, current, second}, current);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].id, first.id);
}

TEST(DisplayModes, ListingFailsWithTheReason) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1920, 1080, true)};
    Displays displays(system);
    auto none = displays.list_display_modes();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no current display mode");

    system.current["main"] = mode(1920, 1080);
    system.listed["main"] = {system.current["main"], mode(1920, 1080, 16)};
    auto only_current = displays.list_display_modes();
    ASSERT_FALSE(only_current.ok());
    EXPECT_EQ(only_current.error(), "the display offers no other modes");
    // Nothing listed: fitting gives the fallback back.
    EXPECT_EQ(displays.fit_display_mode(800, 600, 1920, 1080), (Size{1920, 1080}));
}

TEST(DisplayModes, ListingSetsTheSizesToFitFrom) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1280, 720, true)};
    Displays displays(system);
    system.current["main"] = mode(1280, 720);
    system.listed["main"] = {mode(800, 600), system.current["main"], mode(1024, 768)};
    testing::LogCapture logs({"pylk::win::screen"});
    auto modes = displays.list_display_modes();
    ASSERT_TRUE(modes.ok()) << modes.error();
    EXPECT_EQ(modes->device_name, "main");
    EXPECT_EQ(sizes(modes->modes), (std::vector<std::string>{"800x600", "1024x768", "1280x720"}));
    EXPECT_EQ(modes->largest, (Size{1280, 720}));
    EXPECT_EQ(modes->current, (Size{1280, 720}));
    EXPECT_THAT(logs.text(), HasSubstr("display modes: 800x600, 1024x768, 1280x720"));

    struct Case {
        Size request;
        Size expected;
    };
    const Case cases[] =
        {
            {{1100, 800}, {1024, 768}}, {{1300, 800}, {1280, 720}}, {{700, 500}, {800, 600}},
            {{1024, 768}, {1024, 768}}, {{0, 0}, {800, 600}},       {{4000, 4000}, {1280, 720}},
            {{1279, 767}, {800, 600}},  // one pixel short of 1024x768 and of 1280x720
        };
    for (const auto& c : cases) {
        EXPECT_EQ(displays.fit_display_mode(c.request.width, c.request.height, 1, 1), c.expected)
            << c.request.width << "x" << c.request.height;
    }
}

TEST(DisplayModes, FitBreaksTiesByListOrder) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1200, 800, true)};
    Displays displays(system);
    system.current["main"] = mode(1200, 800);
    system.listed["main"] = {mode(1200, 800), mode(800, 1200)};  // equal areas
    ASSERT_TRUE(displays.list_display_modes().ok());
    // Both fit: the later one wins.
    EXPECT_EQ(displays.fit_display_mode(1200, 1200, 1, 1), (Size{800, 1200}));
    // Neither fits: the first of the smallest wins.
    EXPECT_EQ(displays.fit_display_mode(100, 100, 1, 1), (Size{1200, 800}));
}

TEST(DisplayModes, ResizeSwitchesToTheFittingModeOrSaysWhyNot) {
    FakeDisplaySystem system;
    system.outputs = {output("main", 0, 0, 1280, 720, true)};
    Displays displays(system);
    system.current["main"] = mode(1280, 720);
    system.listed["main"] = {mode(800, 600), system.current["main"], mode(1024, 768)};
    auto modes = displays.list_display_modes();
    ASSERT_TRUE(modes.ok());
    testing::LogCapture logs({"pylk::video", "pylk::win::screen"});

    // Already there: nothing to switch.
    apply_resize({1280, 720}, *modes, displays);
    EXPECT_TRUE(system.changes.empty());

    // Refused: the warning names the request before fitting and the code.
    system.change_answer = platform::mode_change_bad_mode;
    apply_resize({1100, 800}, *modes, displays);
    ASSERT_EQ(system.changes.size(), 1u);
    EXPECT_EQ(system.changes[0].id, modes->modes[1].id) << "the listed record is set as listed";
    EXPECT_THAT(logs.text(), HasSubstr("resize to 1100x800 failed: ChangeDisplaySettingsEx: -2"));
    EXPECT_EQ(modes->current, (Size{1280, 720}));

    // Switched: the display reports the new mode, `current` follows.
    system.change_answer = platform::mode_change_successful;
    apply_resize({700, 500}, *modes, displays);
    EXPECT_EQ(modes->current, (Size{800, 600}));
    EXPECT_EQ(system.current["main"].width, 800u);
    EXPECT_THAT(logs.text(), HasSubstr("display set to 800x600"));

    // A fitted size that the records lack.
    modes->modes.erase(modes->modes.begin() + 2);  // 1280x720
    apply_resize({4000, 4000}, *modes, displays);
    EXPECT_THAT(logs.text(), HasSubstr("resize to 4000x4000 failed: no such mode"));
    EXPECT_EQ(system.changes.size(), 2u);
}

TEST(DisplayIndex, Parses) {
    EXPECT_EQ(parse_display_index(":2"), 2u);
    EXPECT_EQ(parse_display_index("+0"), 0u);
    EXPECT_EQ(parse_display_index(":"), std::nullopt);
    EXPECT_EQ(parse_display_index(" 1"), std::nullopt);
}

}  // namespace
}  // namespace pylk
