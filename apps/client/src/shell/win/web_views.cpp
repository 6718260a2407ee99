#include "shell/win/web_views.h"

#include "common/log.h"
#include "common/win/text.h"
#include "shell/shell_core.h"
#include "shell/win/webview_host.h"
#include "shell/win/win_shell.h"

namespace nimbra::shell::win {
namespace {

using namespace wv2;

auto views_log() { return common::log::get("nimbra_support::shell"); }

}  // namespace

void View::close() {
    if (controller_) controller_->lpVtbl->Close(controller_.get());
    webview_.reset();
    controller_.reset();
}

void View::layout(HWND window, bool minimized) {
    if (!controller_) return;
    if (minimized) {
        controller_->lpVtbl->put_IsVisible(controller_.get(), FALSE);
        return;
    }
    RECT client{};
    ::GetClientRect(window, &client);
    controller_->lpVtbl->put_Bounds(controller_.get(), client);
    controller_->lpVtbl->put_IsVisible(controller_.get(), ::IsWindowVisible(window) ? TRUE : FALSE);
}

void View::parent_moved() {
    if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_.get());
}

void View::take_focus() {
    if (controller_) controller_->lpVtbl->MoveFocus(controller_.get(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void View::post_json(const std::wstring& text) {
    if (!webview_) return;
    HRESULT hr = webview_->lpVtbl->PostWebMessageAsJson(webview_.get(), text.c_str());
    if (FAILED(hr)) views_log()->debug("a message to the page was not delivered: {}", common::win::hresult_text(hr));
}

template <class I, class A, class B, class F>
ComRef<I> WebViews::handler(F act) {
    return make_handler<I, A, B>([link = link_, act = std::move(act)](A a, B b) -> HRESULT {
        WebViews* views = *link;
        return views ? act(*views, a, b) : S_OK;
    });
}

void WebViews::start(RuntimeChoice runtime, std::filesystem::path user_data) {
    runtime_ = std::move(runtime);
    user_data_ = std::move(user_data);
    create_environment();
}

void WebViews::create_environment() {
    auto options = make_environment_options(L"de");
    auto done = std::make_shared<bool>(false);
    auto made = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
        [done](WebViews& views, HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
            if (std::exchange(*done, true)) return S_OK;
            if (FAILED(hr) || !environment) {
                views_log()->error("the WebView2 environment was not made: {}", common::win::hresult_text(hr));
                if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
                    views.site_.fail(user_data_folder_text(views.user_data_.native(),
                                                           common::win::widen(common::win::hresult_text(hr))));
                else if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) views.site_.fail(no_runtime_text());
                else views.site_.fail(runtime_failed_text(hr));
                return S_OK;
            }
            views.environment_ = ComRef<ICoreWebView2Environment>::retain(environment);
            for (const auto& label : views.site_.view_labels())
                if (auto w = views.site_.view_parent(label)) views.create_controller(label, w->hwnd);
            return S_OK;
        });
    HRESULT hr = win::create_environment(runtime_, user_data_, options.get(), made.get());
    if (FAILED(hr) && !*done) {
        *done = true;
        views_log()->error("the WebView2 runtime did not start: {}", common::win::hresult_text(hr));
        site_.fail(hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? no_runtime_text() : runtime_failed_text(hr));
    }
}

void WebViews::create_controller(const std::string& label, HWND hwnd) {
    auto done = std::make_shared<bool>(false);
    auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
        [done, label](WebViews& views, HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
            if (std::exchange(*done, true)) return S_OK;
            auto w = views.site_.view_parent(label);
            if (!w) return S_OK;  // the window went first (E_ABORT)
            if (FAILED(hr) || !controller) {
                views_log()->error("the web view of window {} was not made: {}", label, common::win::hresult_text(hr));
                views.site_.fail(runtime_failed_text(hr));
                return S_OK;
            }
            w->view.controller_ = ComRef<ICoreWebView2Controller>::retain(controller);
            views.configure(label, *w);
            return S_OK;
        });
    HRESULT hr = environment_->lpVtbl->CreateCoreWebView2Controller(environment_.get(), hwnd, made.get());
    if (FAILED(hr) && !*done) {
        *done = true;
        site_.fail(runtime_failed_text(hr));
    }
}

void WebViews::configure(const std::string& label, const ViewSite::Parent& w) {
    View& view = w.view;
    ICoreWebView2Controller* controller = view.controller_.get();
    if (FAILED(controller->lpVtbl->get_CoreWebView2(controller, view.webview_.put())) || !view.webview_) {
        site_.fail(runtime_failed_text(E_NOINTERFACE));
        return;
    }
    // The handlers of this view that reach the shell: the page's files, its messages, and the
    // runtime's failures.
    ShellHandlers handlers;
    handlers.resources = handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>(
        [](WebViews& views, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            serve_page(views.environment_.get(), views.description_, args);
            return S_OK;
        });
    handlers.messages =
        handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            [label](WebViews& views, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                views.site_.page_message(label, args);
                return S_OK;
            });
    handlers.failed =
        handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            [](WebViews& views, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                args->lpVtbl->get_ProcessFailedKind(args, &kind);
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                    kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                    views_log()->error("the web view's {} process ended", kind == 0 ? "browser" : "page");
                    // Not from inside the handler: the runtime is in the middle of reporting.
                    views.site_.post([self = &views, kind] { self->recreate_after_failure(kind); });
                } else {
                    views_log()->warn("a helper process of the web view failed (kind {})", int(kind));
                }
                return S_OK;
            });
    // The page loads only once everything that keeps it in its place is there: a runtime
    // that refuses one setting or handler shows no page at all.
    if (auto refused = secure_view(controller, view.webview_.get(), w.settings, handlers)) {
        views_log()->error("the web view of window {} cannot be made safe: {} failed: {}", label, refused->second,
                           common::win::hresult_text(refused->first));
        view.close();
        site_.fail(runtime_failed_text(refused->first));
        return;
    }

    site_.view_ready(label);
    std::wstring target = common::win::widen(window_url(page_origin, w.settings.url));
    ICoreWebView2* webview = view.webview_.get();
    HRESULT hr = webview->lpVtbl->Navigate(webview, target.c_str());
    if (FAILED(hr)) views_log()->error("the first page did not load: {}", common::win::hresult_text(hr));
    if (::GetFocus() == w.hwnd) controller->lpVtbl->MoveFocus(controller, COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViews::recreate_after_failure(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (site_.ending()) return;
    if (recreated_) {
        site_.fail(runtime_crashed_text());
        return;
    }
    recreated_ = true;
    views_log()->warn("making the web view again after its {} process ended", kind == 0 ? "browser" : "page");
    for (const auto& label : site_.view_labels()) {
        if (auto w = site_.view_parent(label)) w->view.close();
        site_.view_lost(label);
    }
    environment_.reset();
    create_environment();
}

}  // namespace nimbra::shell::win
