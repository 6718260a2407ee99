// The WebView2 side of one window: what its web view gets before the page loads (settings,
// the handlers that keep the page at home, the bridge), the page's files, and the page's
// messages read. The runtime's environment and the views' lifetimes are in web_views.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "manifest/app_description.h"
#include "shell/win/com.h"

namespace nimbra::shell::win {

// The page's one origin. An https origin served through the runtime's request event needs
// no custom scheme registration (which runtimes before 1.0.1587 lack) and is a secure
// context; the reserved ".invalid" name resolves nowhere, so a request that slipped past
// the filter would fail rather than reach a server on this machine (as a ".localhost" name
// would: browsers send those to the loopback interface).
inline constexpr std::string_view page_origin = "https://nimbra.invalid";

// Whether `uri` is on the page's one origin.
bool is_local_url(std::string_view uri);

// The handlers of a web view that reach the shell (made by web_views.cpp: they hold its link).
struct ShellHandlers {
    wv2::ComRef<wv2::ICoreWebView2WebResourceRequestedEventHandler> resources;
    wv2::ComRef<wv2::ICoreWebView2WebMessageReceivedEventHandler> messages;
    wv2::ComRef<wv2::ICoreWebView2ProcessFailedEventHandler> failed;
};

// Asks the runtime for everything that keeps the page of a window with `settings` in its
// place, the shell's handlers among them; the first failure (its code and step).
std::optional<std::pair<HRESULT, std::string>> secure_view(wv2::ICoreWebView2Controller* controller,
                                                           wv2::ICoreWebView2* webview,
                                                           const manifest::WindowSettings& settings,
                                                           const ShellHandlers& shell);

// Answers one request of a web view: a page file of ours, else "Not Found".
void serve_page(wv2::ICoreWebView2Environment* environment, const manifest::AppDescription& description,
                wv2::ICoreWebView2WebResourceRequestedEventArgs* args);

// One message of our page, with the id of the document that sent it.
struct PageMessage {
    std::string source;
    nlohmann::json body;  // an object
    std::string document;
};

// The message, or none when it is no message of our page's document (logged).
std::optional<PageMessage> read_page_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);

}  // namespace nimbra::shell::win
