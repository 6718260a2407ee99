#include "shell/win/webview_host.h"

#include <shlwapi.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/win/text.h"
#include "shell/core_commands.h"
#include "shell/dispatch.h"
#include "shell/shell_core.h"

namespace nimbra::shell::win {
namespace {

using namespace wv2;

auto view_log() { return common::log::get("nimbra_support::shell"); }

// The path of a local URL without its query and fragment ("/assets/a.js").
std::string local_path(std::string_view uri) {
    auto rest = uri.substr(page_origin.size());
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return rest.empty() ? std::string("/") : std::string(rest);
}

// The page's side of the bridge: one call goes out as {"id", "call", "document"} through the
// runtime's postMessage, its reply comes back as {"kind":"reply"} with the same id, and events
// as {"kind":"event"}. Only the top-level document of our origin gets it. Each document
// announces itself with {"document"} before any script of its own runs: the shell then drops
// the listeners of the document before it, and calls of a document that is gone.
constexpr char webview_post_script[] = R"JS((() => {
  if (window.__nimbraWebview || window.top !== window) return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
  webview.postMessage({ document: documentId });
  const pending = new Map();
  let nextCall = 1;
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'reply') {
      const resolve = pending.get(m.id);
      if (resolve) { pending.delete(m.id); resolve(m.reply); }
    } else if (m.kind === 'event' && window.__nimbraDispatch) {
      window.__nimbraDispatch(m.handler, m.event, m.payload);
    }
  });
  const post = (text) => new Promise((resolve) => {
    const id = nextCall++;
    pending.set(id, resolve);
    webview.postMessage({ id, call: text, document: documentId });
  });
  Object.defineProperty(window, '__nimbraWebview', { value: Object.freeze({ post }) });
})();
)JS";

// Keys of the browser rather than of the page: reloading it or moving through its history
// (the page is one document), and printing, saving, finding, its source and the developer
// tools, whose dialogs and windows would run with this program's rights (an administrator's,
// once elevated). The runtime's own switch turns them off where it has one; this is for one
// that has not. The page's keys (typing, editing, Tab, Enter, Escape) are none of them.
bool is_browser_key(UINT key, bool ctrl, bool shift, bool alt) {
    switch (key) {
        case VK_F3:
        case VK_F5:
        case VK_F12:
        case VK_BROWSER_BACK:
        case VK_BROWSER_FORWARD:
        case VK_BROWSER_REFRESH:
        case VK_BROWSER_STOP:
        case VK_BROWSER_HOME:
        case VK_BROWSER_SEARCH:
            return true;
        case 'R':
        case 'P':
        case 'S':
        case 'U':
        case 'F':
        case 'G':
            return ctrl;
        case 'I':
        case 'J':
        case 'C':
            return ctrl && shift;
        case VK_LEFT:
        case VK_RIGHT:
        case VK_HOME:
            return alt;
        default:
            return false;
    }
}

// Lets a navigation go ahead only within our origin: the page is one document of ours, and
// a frame of anywhere else has no business in it. A navigation whose target cannot be read
// goes nowhere either.
void keep_to_our_origin(ICoreWebView2NavigationStartingEventArgs* args, const char* what) {
    LPWSTR raw = nullptr;
    if (FAILED(args->lpVtbl->get_Uri(args, &raw))) raw = nullptr;
    std::string uri = common::win::narrow(take_string(raw));
    if (is_local_url(uri)) return;
    view_log()->warn("refused {} to {:?}", what, uri);
    args->lpVtbl->put_Cancel(args, TRUE);
}

}  // namespace

bool is_local_url(std::string_view uri) { return is_on_origin(uri, page_origin); }

std::optional<std::pair<HRESULT, std::string>> secure_view(ICoreWebView2Controller* controller, ICoreWebView2* webview,
                                                           const manifest::WindowSettings& s,
                                                           const ShellHandlers& shell) {
    std::optional<std::pair<HRESULT, std::string>> refused;
    auto check = [&](HRESULT hr, const char* step) {
        if (FAILED(hr) && !refused) refused.emplace(hr, step);
        return SUCCEEDED(hr);
    };

    // Before the first navigation: settings apply to the next document.
    ComRef<ICoreWebView2Settings> settings;
    HRESULT got = webview->lpVtbl->get_Settings(webview, settings.put());
    if (check(SUCCEEDED(got) && !settings ? E_POINTER : got, "get_Settings")) {
        auto* p = settings.get();
        check(p->lpVtbl->put_AreDevToolsEnabled(p, s.devtools.value_or(false) ? TRUE : FALSE),
              "put_AreDevToolsEnabled");
        check(p->lpVtbl->put_AreDefaultContextMenusEnabled(p, FALSE), "put_AreDefaultContextMenusEnabled");
        check(p->lpVtbl->put_IsStatusBarEnabled(p, FALSE), "put_IsStatusBarEnabled");
        check(p->lpVtbl->put_IsZoomControlEnabled(p, s.zoom_hotkeys_enabled ? TRUE : FALSE),
              "put_IsZoomControlEnabled");
        check(p->lpVtbl->put_AreHostObjectsAllowed(p, FALSE), "put_AreHostObjectsAllowed");
        check(p->lpVtbl->put_IsWebMessageEnabled(p, TRUE), "put_IsWebMessageEnabled");
        // The browser's own keys are off whatever the description says (its "on" restates
        // the framework's default, and WebKitGTK has none of them): Ctrl+P alone would open
        // a print dialog whose "save as PDF" browses the disk with this program's rights.
        // A runtime too old for the switch has the key handler below.
        if (auto newer = settings.query<ICoreWebView2Settings3>())
            check(newer->lpVtbl->put_AreBrowserAcceleratorKeysEnabled(newer.get(), FALSE),
                  "put_AreBrowserAcceleratorKeysEnabled");
    }

    EventRegistrationToken token{};
    // The listeners of the document end when the next one announces itself, not when a
    // navigation starts: the old document runs on until the new one replaces it.
    auto keeping_home = [](const char* what) {
        return make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                            ICoreWebView2NavigationStartingEventArgs*>(
            [what](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                keep_to_our_origin(args, what);
                return S_OK;
            });
    };
    auto navigation = keeping_home("navigation");
    check(webview->lpVtbl->add_NavigationStarting(webview, navigation.get(), &token), "add_NavigationStarting");
    auto frames = keeping_home("a frame's navigation");
    check(webview->lpVtbl->add_FrameNavigationStarting(webview, frames.get(), &token), "add_FrameNavigationStarting");

    auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            LPWSTR raw = nullptr;
            if (FAILED(args->lpVtbl->get_Uri(args, &raw))) raw = nullptr;
            view_log()->warn("refused a new window for {:?}", common::win::narrow(take_string(raw)));
            // Handled without a window given: nothing opens.
            args->lpVtbl->put_Handled(args, TRUE);
            return S_OK;
        });
    check(webview->lpVtbl->add_NewWindowRequested(webview, new_window.get(), &token), "add_NewWindowRequested");

    // The shell's handlers: the page's files, its messages, and the runtime's failures.
    check(webview->lpVtbl->add_WebResourceRequested(webview, shell.resources.get(), &token),
          "add_WebResourceRequested");
    std::wstring filter = common::win::widen(fmt::format("{}/*", page_origin));
    check(
        webview->lpVtbl->AddWebResourceRequestedFilter(webview, filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
        "AddWebResourceRequestedFilter");

    check(webview->lpVtbl->add_WebMessageReceived(webview, shell.messages.get(), &token), "add_WebMessageReceived");
    check(webview->lpVtbl->add_ProcessFailed(webview, shell.failed.get(), &token), "add_ProcessFailed");

    auto keys = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                             ICoreWebView2AcceleratorKeyPressedEventArgs*>(
        [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            args->lpVtbl->get_KeyEventKind(args, &kind);
            args->lpVtbl->get_VirtualKey(args, &key);
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
                return S_OK;
            bool ctrl = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
            bool shift = (::GetKeyState(VK_SHIFT) & 0x8000) != 0;
            bool alt = kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN || (::GetKeyState(VK_MENU) & 0x8000) != 0;
            if (is_browser_key(key, ctrl, shift, alt)) args->lpVtbl->put_Handled(args, TRUE);
            return S_OK;
        });
    check(controller->lpVtbl->add_AcceleratorKeyPressed(controller, keys.get(), &token), "add_AcceleratorKeyPressed");

    std::string bridge = std::string(webview_post_script) + bridge_script("window.__nimbraWebview.post(message)");
    std::wstring script = common::win::widen(bridge);
    check(webview->lpVtbl->AddScriptToExecuteOnDocumentCreated(webview, script.c_str(), nullptr),
          "AddScriptToExecuteOnDocumentCreated");
    return refused;
}

void serve_page(ICoreWebView2Environment* environment, const manifest::AppDescription& description,
                ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.put())) || !request) return;
    LPWSTR raw = nullptr;
    request->lpVtbl->get_Uri(request.get(), &raw);
    std::string uri = common::win::narrow(take_string(raw));

    std::optional<manifest::ServedAsset> served;
    if (is_local_url(uri))
        served =
            manifest::serve_asset(*description.assets, local_path(uri), description.settings.content_security_policy);
    view_log()->debug("page file {:?} served {:?}", uri, served ? served->key : "nothing");

    IStream* body = nullptr;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    std::wstring headers;
    if (served) {
        status = 200;
        reason = L"OK";
        for (const auto& [name, value] : page_headers(*served))
            headers += common::win::widen(name + ": " + value + "\r\n");
        body = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(served->body.data()), UINT(served->body.size()));
    } else {
        // Nothing outside our origin is answered from here, and nothing reaches the network.
        headers = L"Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
    }
    ComRef<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = environment ? environment->lpVtbl->CreateWebResourceResponse(environment, body, status, reason,
                                                                              headers.c_str(), response.put())
                             : E_UNEXPECTED;
    // The response holds its own reference to the body.
    if (body) body->Release();
    if (SUCCEEDED(hr) && response) args->lpVtbl->put_Response(args, response.get());
    else view_log()->error("no answer for {:?}: {}", uri, common::win::hresult_text(hr));
}

std::optional<PageMessage> read_page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    args->lpVtbl->get_Source(args, &raw);
    std::string source = common::win::narrow(take_string(raw));
    if (!is_local_url(source)) {
        // Only our own page may reach the application; a frame or a page of anywhere else
        // (which should never have loaded) is not answered at all.
        view_log()->warn("dropped a message from {:?}", source);
        return std::nullopt;
    }
    raw = nullptr;
    if (FAILED(args->lpVtbl->get_WebMessageAsJson(args, &raw))) return std::nullopt;
    auto message = nlohmann::json::parse(common::win::narrow(take_string(raw)), nullptr, false);
    auto document = message.is_object() ? message.find("document") : message.end();
    if (document == message.end() || !document->is_string() || document->get_ref<const std::string&>().empty()) {
        view_log()->warn("dropped a message of no document from {:?}", source);
        return std::nullopt;
    }
    std::string id = document->get<std::string>();
    return PageMessage{std::move(source), std::move(message), std::move(id)};
}

}  // namespace nimbra::shell::win
