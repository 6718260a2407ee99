// The lifetimes of the WebView2 objects: the runtime's environment, made once the windows are
// open (and once more after its browser process ended), and each window's view, made in that
// environment and closed before its window goes. What a view gets before its page loads is in
// webview_host.h; the windows themselves are the shell's (win_shell.cpp).
//
// The runtime answers every making later, through a completion handler, and may call one
// after the shell has ended (from a later message loop of this thread); it holds every
// handler until it lets go of it. Handlers hold a link to the views that is cut when the
// shell ends, never the views or the shell themselves.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/app_description.h"
#include "shell/win/com.h"
#include "shell/win/webview2_loader.h"

namespace nimbra::shell::win {

// One window's web view, once the runtime has made it.
class View {
public:
    // Closes the view and lets go of it. Before its window goes: no handler may reach a
    // window that is gone.
    void close();
    // Fills the window's client area; hidden while the window is minimised, so that the page
    // is throttled instead of painting for nobody.
    void layout(HWND window, bool minimized);
    void parent_moved();
    void take_focus();
    // A message to the page, if it has one (an undelivered one is logged).
    void post_json(const std::wstring& text);

private:
    friend class WebViews;
    wv2::ComRef<wv2::ICoreWebView2Controller> controller_;
    wv2::ComRef<wv2::ICoreWebView2> webview_;
};

// What the views need of the shell that owns them; every call on the shell's thread.
class ViewSite {
public:
    // The window a view lives in, while its system window lives.
    struct Parent {
        HWND hwnd;
        const manifest::WindowSettings& settings;
        View& view;
    };
    virtual std::optional<Parent> view_parent(std::string_view label) = 0;
    // Every window's label, in the order the windows were opened.
    virtual std::vector<std::string> view_labels() const = 0;
    // The view of window `label` is made and kept to its place; its first page loads next.
    virtual void view_ready(const std::string& label) = 0;
    // The views are made again: what the page of window `label` listened to is gone.
    virtual void view_lost(const std::string& label) = 0;
    virtual void page_message(const std::string& label, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
    // The window cannot be shown: the user reads `text`, then the run ends with 1.
    virtual void fail(std::wstring text) = 0;
    // Whether the run's end is decided (then nothing is made again).
    virtual bool ending() const = 0;
    virtual void post(std::function<void()> task) = 0;

protected:
    ~ViewSite() = default;
};

class WebViews {
public:
    WebViews(ViewSite& site, const manifest::AppDescription& description) : site_(site), description_(description) {}

    // Makes the environment with the runtime and data folder the shell found, and then the
    // view of each window that is open.
    void start(RuntimeChoice runtime, std::filesystem::path user_data);
    // From now on no handler of the runtime reaches the views or the shell.
    void detach() { *link_ = nullptr; }
    // Lets go of the environment (after the views).
    void release() { environment_.reset(); }

private:
    void create_environment();
    void create_controller(const std::string& label, HWND hwnd);
    void configure(const std::string& label, const ViewSite::Parent& w);
    void recreate_after_failure(wv2::COREWEBVIEW2_PROCESS_FAILED_KIND kind);
    // A handler of the runtime that acts on these views while the shell lives (`act` gets them).
    template <class I, class A, class B, class F>
    wv2::ComRef<I> handler(F act);

    ViewSite& site_;
    const manifest::AppDescription& description_;
    RuntimeChoice runtime_;
    std::filesystem::path user_data_;
    wv2::ComRef<wv2::ICoreWebView2Environment> environment_;
    bool recreated_ = false;
    std::shared_ptr<WebViews*> link_ = std::make_shared<WebViews*>(this);
};

}  // namespace nimbra::shell::win
