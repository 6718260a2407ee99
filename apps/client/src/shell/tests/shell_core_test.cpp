#include <gtest/gtest.h>

#include <deque>

#include "manifest/assets.h"
#include "shell/dispatch.h"
#include "shell/shell_core.h"

namespace nimbra::shell {
namespace {

TEST(ShellOrigin, OnlyTheOriginItselfIsOursAndAWindowsUrlLandsOnIt) {
    constexpr std::string_view origin = "app://localhost";
    for (std::string_view uri :
         {"app://localhost", "app://localhost/", "app://localhost/a/b.js", "app://localhost?x", "app://localhost#top"})
        EXPECT_TRUE(is_on_origin(uri, origin)) << uri;
    for (std::string_view uri :
         {"app://localhost.example/", "app://localhostx", "app://local", "https://localhost/", ""})
        EXPECT_FALSE(is_on_origin(uri, origin)) << uri;

    EXPECT_EQ(window_url(origin, "index.html"), "app://localhost/index.html");
    EXPECT_EQ(window_url(origin, "/index.html"), "app://localhost/index.html");
    EXPECT_EQ(window_url(origin, "app://localhost/index.html"), "app://localhost/index.html");
    EXPECT_EQ(window_url(origin, "app://localhost.example/"), "app://localhost/app://localhost.example/");
}

// A toolkit of nothing: windows that only know whether they stand, a UI thread that is a
// queue the test runs, and a record of what reached the pages and the loop.
class FakeShell final : public ShellCore {
public:
    struct FakeWindow final : Window {
        using Window::Window;
        bool is_open() const override { return open; }
        bool open = true;
    };

    FakeShell(manifest::AppDescription description, ShellHooks hooks)
        : ShellCore(std::move(description), std::move(hooks)) {}

    void show_window(std::string_view) override {}
    void set_tray_tooltip(std::string) override {}
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    common::Result<void> create_tray(const TraySpec&) override { return {}; }

    void run_posted() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }

    using ShellCore::close_request;
    using ShellCore::emit_to;
    using ShellCore::end;
    using ShellCore::exit_code_;
    using ShellCore::exit_request;
    using ShellCore::find_window;
    using ShellCore::listeners_;
    using ShellCore::open_windows;
    using ShellCore::take_call;

    std::deque<std::function<void()>> tasks;
    std::vector<std::string> delivered;  // "webview handler event payload"
    int loop_ends = 0;

private:
    common::Result<void> open_window(const manifest::WindowSettings& settings) override {
        add_window(std::make_unique<FakeWindow>(settings.label));
        return {};
    }
    void destroy_window(Window& window) override { static_cast<FakeWindow&>(window).open = false; }
    void deliver_event(std::string_view webview, std::uint64_t handler, std::string_view event,
                       const nlohmann::json& payload) override {
        delivered.push_back(fmt::format("{} {} {} {}", webview, handler, event, payload.dump()));
    }
    std::optional<WindowFacts> window_facts(std::string_view label) override {
        if (!find_window(label)) return std::nullopt;
        WindowFacts facts;
        facts.title = std::string(label);
        return facts;
    }
    void end_loop() override { ++loop_ends; }
};

struct ShellCoreFixture : ::testing::Test {
    static manifest::AppDescription description(bool with_side) {
        auto d = manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
        EXPECT_TRUE(d.ok());
        auto out = std::move(d).value();
        if (with_side) {
            auto side = out.settings.windows.front();
            side.label = "side";
            out.settings.windows.push_back(side);
        }
        return out;
    }

    ShellHooks hooks() {
        ShellHooks h;
        h.close_requested = [this](std::string_view label, Request& request) {
            seen.push_back(fmt::format("close {}", label));
            if (keep_open) request.prevent();
        };
        h.exit_requested = [this](int code, Request& request) {
            seen.push_back(fmt::format("exit? {}", code));
            if (refuse_exit) request.prevent();
        };
        h.exiting = [this](int code) { seen.push_back(fmt::format("exiting {}", code)); };
        return h;
    }

    bool keep_open = false;
    bool refuse_exit = false;
    std::vector<std::string> seen;
};

TEST_F(ShellCoreFixture, TheLastWindowsCloseAsksForTheEndAndAKeptWindowKeepsItsListeners) {
    FakeShell shell(description(true), hooks());
    ASSERT_TRUE(shell.open_windows());
    shell.listeners_.listen("main", "main", "state", 1);
    shell.listeners_.listen("side", "side", "state", 2);

    keep_open = true;
    shell.close_request(*shell.find_window("side"));
    EXPECT_TRUE(shell.find_window("side")->is_open());
    EXPECT_EQ(shell.listeners_.targets("state").size(), 2u);

    keep_open = false;
    shell.close_request(*shell.find_window("side"));
    EXPECT_FALSE(shell.find_window("side")->is_open());
    EXPECT_EQ(shell.listeners_.targets("state").size(), 1u);  // its page hears nothing more
    EXPECT_FALSE(shell.exit_code_);                           // "main" still stands

    shell.close_request(*shell.find_window("main"));
    EXPECT_EQ(shell.exit_code_, 0);
    EXPECT_EQ(shell.loop_ends, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"close side", "close side", "close main", "exit? 0", "exiting 0"}));
}

TEST_F(ShellCoreFixture, TheEndIsDecidedOnceAndARefusedExitLeavesTheLoopRunning) {
    FakeShell shell(description(false), hooks());
    ASSERT_TRUE(shell.open_windows());

    refuse_exit = true;
    shell.request_exit(3);
    EXPECT_TRUE(seen.empty()) << "asked on the UI thread, not the caller's";
    shell.run_posted();
    EXPECT_FALSE(shell.exit_code_);
    EXPECT_EQ(shell.loop_ends, 0);

    refuse_exit = false;
    shell.request_exit(4);
    shell.run_posted();
    EXPECT_EQ(shell.exit_code_, 4);
    // Nothing after the decided end asks again or changes the code, not even a forced end.
    shell.exit_request(5);
    shell.end(1);
    EXPECT_EQ(shell.exit_code_, 4);
    EXPECT_EQ(shell.loop_ends, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"exit? 3", "exit? 4", "exiting 4"}));

    // A forced end asks no hook.
    seen.clear();
    FakeShell forced(description(false), hooks());
    ASSERT_TRUE(forced.open_windows());
    forced.end(1);
    EXPECT_EQ(forced.exit_code_, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"exiting 1"}));
}

TEST_F(ShellCoreFixture, EventsReachTheirListenersOnTheUiThreadAndCallsTheDispatch) {
    FakeShell shell(description(true), hooks());
    ASSERT_TRUE(shell.open_windows());
    shell.listeners_.listen("main", "main", "state", 1);
    shell.listeners_.listen("side", "side", "state", 2);
    shell.listeners_.listen("side", "side", "other", 3);

    shell.emit("state", {{"n", 1}});
    shell.emit_to("state", {{"n", 2}}, "side");
    shell.emit("nobody", {});
    EXPECT_TRUE(shell.delivered.empty());
    EXPECT_EQ(shell.tasks.size(), 2u);  // an event nobody hears is not even posted
    shell.run_posted();
    EXPECT_EQ(shell.delivered, (std::vector<std::string>{R"(main 1 state {"n":1})", R"(side 2 state {"n":1})",
                                                         R"(side 2 state {"n":2})"}));

    // A page's message: malformed ones are refused with the one text; a call is decided by the
    // authority and run, here as a core command of the window it came from.
    std::vector<std::pair<bool, nlohmann::json>> answers;
    auto responder = [&] {
        return Responder([&](bool ok, nlohmann::json v) { answers.emplace_back(ok, std::move(v)); });
    };
    shell.take_call(nlohmann::json::parse("{", nullptr, false), "main", "app://localhost/", true, responder());
    shell.take_call({{"cmd", "plugin:window|title"}, {"args", {{"label", "main"}}}}, "main", "app://localhost/", true,
                    responder());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::pair<bool, nlohmann::json>{false, std::string(malformed_call_text)}));
    EXPECT_EQ(answers[1], (std::pair<bool, nlohmann::json>{true, "main"}));
}

TEST_F(ShellCoreFixture, ADescriptionWithoutTheMainWindowDoesNotStart) {
    auto d = description(true);
    std::erase_if(d.settings.windows, [](const auto& w) { return w.label == "main"; });
    FakeShell shell(std::move(d), hooks());
    auto started = shell.open_windows();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the application describes no window \"main\"");
}

}  // namespace
}  // namespace nimbra::shell
