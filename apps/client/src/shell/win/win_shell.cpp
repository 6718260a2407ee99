// The shell on Windows: a Win32 window per described window, sized for its monitor's DPI
// (dpi.h), and the message loop. The lifetimes of the WebView2 environment and of each
// window's view are in web_views.cpp, what a view gets and how its page is answered in
// webview_host.cpp, the tray in tray.cpp. Every window, tray and web view call happens on the
// thread that runs run_shell (a COM single-threaded apartment with the message loop); other
// threads post to it (ui_queue.h).
#include "shell/win/win_shell.h"

#include "common/log.h"
#include "common/path_text.h"
#include "common/win/text.h"
#include "platform/service_env.h"
#include "shell/core_commands.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "shell/shell_core.h"
#include "shell/win/com.h"
#include "shell/win/dpi.h"
#include "shell/win/tray.h"
#include "shell/win/ui_queue.h"
#include "shell/win/web_views.h"
#include "shell/win/webview_host.h"
#include "shell/win/webview2_loader.h"

#include <objbase.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::shell {
namespace win {
namespace {

using namespace wv2;

auto logger() { return common::log::get("nimbra_support::shell"); }

std::mutex hooks_mutex;
MessagePresenter message_presenter;

void present_message(const std::wstring& title, const std::wstring& text) {
    MessagePresenter presenter;
    {
        std::lock_guard lock(hooks_mutex);
        presenter = message_presenter;
    }
    if (presenter) {
        presenter(title, text);
        return;
    }
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

constexpr wchar_t runtime_download_page[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

class WinShell;

// One window with its web view.
struct WindowHost final : ShellCore::Window {
    WindowHost(WinShell* shell, manifest::WindowSettings settings)
        : Window(settings.label), shell(shell), settings(std::move(settings)) {}
    bool is_open() const override { return hwnd != nullptr; }

    WinShell* shell;
    manifest::WindowSettings settings;
    HWND hwnd = nullptr;
    View view;
    bool minimized = false;
    std::string document;  // the id the page's current document announced itself with
};

class WinShell final : public ShellCore, private ViewSite {
public:
    WinShell(manifest::AppDescription description, ShellHooks hooks)
        : ShellCore(std::move(description), std::move(hooks)) {}
    ~WinShell() override;

    // Before anything shows: a runtime to start and a folder it can write, else the
    // message and exit code 1.
    std::optional<int> check_prerequisites();
    common::Result<void> start();
    int run();

    // --- Shell ------------------------------------------------------------------------
    void show_window(std::string_view label) override {
        post([this, label = std::string(label)] {
            if (auto* w = host(label); w && w->hwnd) {
                if (::IsIconic(w->hwnd)) ::ShowWindow(w->hwnd, SW_RESTORE);
                ::ShowWindow(w->hwnd, SW_SHOW);
                ::SetForegroundWindow(w->hwnd);
                ::SetFocus(w->hwnd);
            }
        });
    }
    void set_tray_tooltip(std::string tooltip) override {
        post([this, tooltip = std::move(tooltip)] { tray_.set_tooltip(tooltip); });
    }
    void post(std::function<void()> task) override { queue_->push(std::move(task)); }
    common::Result<void> create_tray(const TraySpec& spec) override {
        return tray_.create(spec, [this] { return program_icon(::GetSystemMetrics(SM_CXSMICON)); });
    }

    // --- window procedures -------------------------------------------------------------
    LRESULT window_message(WindowHost& w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT hidden_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

private:
    // Every window of the table is one of ours.
    WindowHost* host(std::string_view label) const { return static_cast<WindowHost*>(find_window(label)); }
    static WindowHost& host(Window& window) { return static_cast<WindowHost&>(window); }

    // --- ShellCore ----------------------------------------------------------------------
    common::Result<void> open_window(const manifest::WindowSettings& settings) override;
    void destroy_window(Window& window) override {
        if (auto& w = host(window); w.hwnd) ::DestroyWindow(w.hwnd);
    }
    void deliver_event(std::string_view webview, std::uint64_t handler, std::string_view event,
                       const nlohmann::json& payload) override {
        post_json(std::string(webview),
                  nlohmann::json{
                      {"kind", "event"}, {"handler", handler}, {"event", std::string(event)}, {"payload", payload}});
    }
    std::optional<WindowFacts> window_facts(std::string_view label) override;

    // --- ViewSite -----------------------------------------------------------------------
    std::optional<Parent> view_parent(std::string_view label) override {
        auto* w = host(label);
        if (!w || !w->hwnd) return std::nullopt;
        return Parent{w->hwnd, w->settings, w->view};
    }
    std::vector<std::string> view_labels() const override {
        std::vector<std::string> labels;
        for (const auto& window : windows()) labels.push_back(window->label);
        return labels;
    }
    void view_ready(const std::string& label) override;
    void view_lost(const std::string& label) override { listeners_.forget(label); }
    void page_message(const std::string& label, ICoreWebView2WebMessageReceivedEventArgs* args) override {
        if (auto* w = host(label)) handle_message(*w, args);
    }
    // Ends the run with exit code 1 whatever the hooks say: the window cannot be shown.
    void fail(std::wstring text) override;
    bool ending() const override { return exit_code_ || failed_; }

    void layout(WindowHost& w) { w.view.layout(w.hwnd, w.minimized); }
    HICON program_icon(int size);
    void handle_message(WindowHost& w, ICoreWebView2WebMessageReceivedEventArgs* args);
    void post_json(const std::string& label, const nlohmann::json& message);

    RuntimeChoice runtime_;
    std::filesystem::path user_data_;
    bool failed_ = false;
    bool elevated_ = false;
    WebViews views_{*this, description_};

    // The hidden window: the target of what other threads post, and the tray's.
    HWND hidden_window_ = nullptr;
    Tray tray_{[this](std::string_view item) {
        if (hooks_.tray_item) hooks_.tray_item(item);
    }};
    HICON window_icon_ = nullptr;
    HICON window_icon_small_ = nullptr;

    std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* w = reinterpret_cast<WindowHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!w || !w->shell) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    if (!w->hwnd) w->hwnd = hwnd;
    return w->shell->window_message(*w, hwnd, message, wparam, lparam);
}

LRESULT CALLBACK hidden_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* shell = reinterpret_cast<WinShell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!shell) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    return shell->hidden_window_message(hwnd, message, wparam, lparam);
}

WinShell::~WinShell() {
    queue_->close();
    views_.detach();
    tray_.remove();
    for (const auto& window : windows()) {
        auto* w = &host(*window);
        w->view.close();
        if (w->hwnd) {
            HWND hwnd = std::exchange(w->hwnd, nullptr);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            ::DestroyWindow(hwnd);
        }
    }
    views_.release();
    if (hidden_window_) {
        ::SetWindowLongPtrW(hidden_window_, GWLP_USERDATA, 0);
        ::DestroyWindow(hidden_window_);
    }
    for (HICON icon : {window_icon_, window_icon_small_})
        if (icon) ::DestroyIcon(icon);
}

std::optional<int> WinShell::check_prerequisites() {
    // An administrator's window (the page's "Als Administrator neu starten") or one of the
    // system account loads only what the machine's administrators put in place.
    elevated_ = platform::is_elevated() || platform::is_local_system();
    RuntimeSearch search = find_runtime(search_inputs_from_environment(elevated_));
    if (!search.runtime) {
        logger()->error("no WebView2 runtime: {}", search.missing.detail);
        present_message(message_title(), no_runtime_text());
        return 1;
    }
    runtime_ = *search.runtime;
    logger()->info("WebView2 runtime {} ({})", common::path_to_utf8(runtime_.folder),
                   runtime_.runtime_type == 1 ? "fixed version" : "installed");
    auto folder = user_data_folder(elevated_);
    if (!folder) {
        present_message(message_title(), user_data_folder_text(L"", common::win::widen(folder.error())));
        return 1;
    }
    auto prepared = prepare_user_data_folder(*folder, elevated_);
    if (!prepared) {
        logger()->error("the web view's data folder {} cannot be written: {}", common::path_to_utf8(*folder),
                        prepared.error());
        present_message(message_title(), user_data_folder_text(folder->native(), common::win::widen(prepared.error())));
        return 1;
    }
    user_data_ = *folder;
    return std::nullopt;
}

common::Result<void> WinShell::start() {
    description_.assets->on_startup();
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    window_icon_ = program_icon(::GetSystemMetrics(SM_CXICON));
    window_icon_small_ = program_icon(::GetSystemMetrics(SM_CXSMICON));

    WNDCLASSEXW hidden_class{};
    hidden_class.cbSize = sizeof hidden_class;
    hidden_class.lpfnWndProc = hidden_window_proc;
    hidden_class.hInstance = instance;
    hidden_class.lpszClassName = tray_window_class;
    ::RegisterClassExW(&hidden_class);
    // A hidden top-level window (not a message-only one): only top-level windows hear the
    // taskbar's "TaskbarCreated" broadcast.
    HWND hidden =
        ::CreateWindowExW(0, tray_window_class, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!hidden)
        return common::make_error("cannot create the shell's tray window", common::win::error_text(::GetLastError()));
    hidden_window_ = hidden;
    // Other threads post through this window from now on; what they posted before waits.
    queue_->open(hidden);
    tray_.attach(hidden, elevated_);

    WNDCLASSEXW window_class_info{};
    window_class_info.cbSize = sizeof window_class_info;
    window_class_info.style = CS_HREDRAW | CS_VREDRAW;
    window_class_info.lpfnWndProc = window_proc;
    window_class_info.hInstance = instance;
    window_class_info.hIcon = window_icon_;
    window_class_info.hIconSm = window_icon_small_;
    window_class_info.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class_info.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class_info.lpszClassName = window_class;
    ::RegisterClassExW(&window_class_info);

    if (auto opened = open_windows(); !opened) return opened;
    views_.start(runtime_, user_data_);
    return {};
}

int WinShell::run() {
    // The loop ends when the end is decided (the exit code set), not through WM_QUIT: a quit
    // message would stay in the thread's queue and end the next loop on this thread at once.
    MSG msg;
    while (!exit_code_) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) {
            // Someone else asked this thread to quit: an end that no hook could refuse.
            end(int(msg.wParam));
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return exit_code_.value_or(0);
}

HICON WinShell::program_icon(int size) {
    // The program's own icon group (the default window icon), else the description's.
    HICON icon = static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    if (icon || !description_.default_window_icon) return icon;
    const auto& rgba = *description_.default_window_icon;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = LONG(rgba.width);
    header.bV5Height = -LONG(rgba.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC dc = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, dc);
    if (!colour) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i + 3 < rgba.rgba.size(); i += 4) {
        out[i + 0] = rgba.rgba[i + 2];
        out[i + 1] = rgba.rgba[i + 1];
        out[i + 2] = rgba.rgba[i + 0];
        out[i + 3] = rgba.rgba[i + 3];
    }
    HBITMAP mask = ::CreateBitmap(int(rgba.width), int(rgba.height), 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    icon = ::CreateIconIndirect(&info);
    ::DeleteObject(colour);
    ::DeleteObject(mask);
    return icon;
}

common::Result<void> WinShell::open_window(const manifest::WindowSettings& s) {
    auto* w = &host(add_window(std::make_unique<WindowHost>(this, s)));

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!s.resizable) style &= ~DWORD(WS_THICKFRAME);
    if (!s.maximizable) style &= ~DWORD(WS_MAXIMIZEBOX);
    if (!s.minimizable) style &= ~DWORD(WS_MINIMIZEBOX);
    if (!s.decorations) style = WS_POPUP | (s.resizable ? WS_THICKFRAME : 0);
    DWORD ex_style = (s.always_on_top ? WS_EX_TOPMOST : 0) | (s.skip_taskbar ? WS_EX_TOOLWINDOW : 0);

    // The size is logical: pixels follow the DPI of the monitor the window opens on.
    POINT origin{s.x ? LONG(*s.x) : 0, s.y ? LONG(*s.y) : 0};
    UINT dpi = dpi_of_point(origin);
    RECT rect{0, 0, scale(s.width, dpi), scale(s.height, dpi)};
    ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (s.center) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ::GetMonitorInfoW(::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info);
        x = info.rcWork.left + (info.rcWork.right - info.rcWork.left - width) / 2;
        y = info.rcWork.top + (info.rcWork.bottom - info.rcWork.top - height) / 2;
    } else if (s.x && s.y) {
        x = scale(*s.x, dpi);
        y = scale(*s.y, dpi);
    }
    std::wstring title = common::win::widen(s.title.value_or(description_.settings.product_name));
    HWND hwnd = ::CreateWindowExW(ex_style, window_class, title.c_str(), style, x, y, width, height, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), w);
    if (!hwnd) return common::make_error("cannot create the window", common::win::error_text(::GetLastError()));
    w->hwnd = hwnd;
    if (s.visible) {
        ::ShowWindow(hwnd, SW_SHOWNORMAL);
        if (s.focus) ::SetForegroundWindow(hwnd);
    }
    ::UpdateWindow(hwnd);
    return {};
}

LRESULT WinShell::window_message(WindowHost& w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SIZE:
            w.minimized = wparam == SIZE_MINIMIZED;
            layout(w);
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            w.view.parent_moved();
            break;
        case WM_SETFOCUS:
            w.view.take_focus();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            UINT dpi = dpi_of_window(w.hwnd);
            DWORD style = DWORD(::GetWindowLongPtrW(w.hwnd, GWL_STYLE)),
                  ex = DWORD(::GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE));
            auto outer = [&](double cw, double ch) {
                RECT r{0, 0, scale(cw, dpi), scale(ch, dpi)};
                ::AdjustWindowRectEx(&r, style, FALSE, ex);
                return POINT{r.right - r.left, r.bottom - r.top};
            };
            const auto& s = w.settings;
            if (s.min_width || s.min_height)
                info->ptMinTrackSize = outer(s.min_width.value_or(0), s.min_height.value_or(0));
            if (s.max_width || s.max_height)
                info->ptMaxTrackSize = outer(s.max_width.value_or(1e5), s.max_height.value_or(1e5));
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(w.hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            close_request(w);
            return 0;
        case WM_DESTROY:
            // The web view goes before its parent window: no handler may reach a window that is gone.
            w.view.close();
            break;
        case WM_NCDESTROY:
            // The window's last message: the host forgets it, the system still frees its parts.
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            w.hwnd = nullptr;
            break;
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT WinShell::hidden_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_posted_message) {
        queue_->run();
        return 0;
    }
    if (tray_.message(hwnd, message, wparam, lparam)) return 0;
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void WinShell::post_json(const std::string& label, const nlohmann::json& message) {
    if (auto* w = host(label)) w->view.post_json(common::win::widen(message_text(message)));
}

std::optional<WindowFacts> WinShell::window_facts(std::string_view label) {
    auto* w = host(label);
    if (!w || !w->hwnd) return std::nullopt;
    WindowFacts facts;
    int length = ::GetWindowTextLengthW(w->hwnd);
    std::wstring title(std::size_t(length) + 1, L'\0');
    title.resize(std::size_t(::GetWindowTextW(w->hwnd, title.data(), length + 1)));
    facts.title = common::win::narrow(title);
    RECT client{}, outer{};
    ::GetClientRect(w->hwnd, &client);
    ::GetWindowRect(w->hwnd, &outer);
    facts.inner_width = client.right - client.left;
    facts.inner_height = client.bottom - client.top;
    facts.outer_width = outer.right - outer.left;
    facts.outer_height = outer.bottom - outer.top;
    facts.visible = ::IsWindowVisible(w->hwnd) != FALSE;
    facts.focused = ::GetForegroundWindow() == w->hwnd;
    return facts;
}

void WinShell::fail(std::wstring text) {
    if (failed_ || exit_code_) return;
    failed_ = true;
    // Never a modal loop inside a runtime handler: the box comes after it has returned.
    post([this, text = std::move(text)] {
        present_message(message_title(), text);
        end(1);
    });
}

// --- the page ---------------------------------------------------------------------------

void WinShell::view_ready(const std::string& label) {
    auto* w = host(label);
    if (!w) return;
    // A new document comes: what the one before it sent is not taken.
    w->document.clear();
    layout(*w);
}

void WinShell::handle_message(WindowHost& w, ICoreWebView2WebMessageReceivedEventArgs* args) {
    auto read = read_page_message(args);
    if (!read) return;
    const auto& message = read->body;
    const auto& source = read->source;
    std::string label = w.settings.label;
    if (!message.contains("id")) {
        // A new document announces itself before any script of its own runs: what the one
        // before it listened to ends with it, and nothing it still sends is taken.
        if (read->document != w.document) {
            listeners_.forget(label);
            w.document = read->document;
        }
        return;
    }
    if (read->document != w.document) {
        logger()->debug("dropped a call of a document that is gone");
        return;
    }
    if (!message["id"].is_number_integer()) {
        logger()->warn("dropped a message that is no call from {:?}", source);
        return;
    }
    std::int64_t id = message["id"].get<std::int64_t>();
    // The answer may come from a task that outlives the shell: it goes through the queue,
    // which drops it then, and never touches the shell itself on the way.
    Responder responder([queue = queue_, shell = this, id, label](bool ok, nlohmann::json result) {
        nlohmann::json reply{
            {"kind", "reply"}, {"id", id}, {"reply", message_text(reply_envelope(ok, std::move(result)))}};
        queue->push([shell, label, reply = std::move(reply)] { shell->post_json(label, reply); });
    });
    auto call_text = message.find("call");
    take_call(call_text != message.end() && call_text->is_string()
                  ? nlohmann::json::parse(call_text->get<std::string>(), nullptr, false)
                  : nlohmann::json(),
              label, source, true, std::move(responder));
}

}  // namespace

void set_message_presenter(MessagePresenter presenter) {
    std::lock_guard lock(hooks_mutex);
    message_presenter = std::move(presenter);
}

std::wstring message_title() { return L"Nimbra Support"; }

std::wstring no_runtime_text() {
    return std::wstring(
               L"Nimbra Support kann sein Fenster nicht anzeigen: Die Microsoft Edge WebView2 Runtime ist auf "
               L"diesem Computer nicht installiert.\n\nSie erhalten sie kostenlos bei Microsoft unter\n") +
           runtime_download_page + L"\n\nInstallieren Sie die Runtime und starten Sie Nimbra Support danach erneut.";
}

std::wstring runtime_failed_text(long hr) {
    return L"Nimbra Support kann sein Fenster nicht anzeigen: Die Microsoft Edge WebView2 Runtime ließ sich nicht "
           L"starten (" +
           common::win::widen(common::win::hresult_text(hr)) +
           L").\n\nStarten Sie Nimbra Support erneut. Hilft das nicht, installieren Sie die Runtime neu:\n" +
           runtime_download_page;
}

std::wstring user_data_folder_text(const std::wstring& folder, const std::wstring& reason) {
    return L"Nimbra Support kann sein Fenster nicht anzeigen: Der Datenordner der Anzeige kann nicht angelegt oder "
           L"beschrieben werden.\n\nOrdner: " +
           (folder.empty() ? std::wstring(L"(unbekannt)") : folder) + L"\nGrund: " + reason;
}

std::wstring runtime_crashed_text() {
    return std::wstring(
               L"Die Anzeige von Nimbra Support (Microsoft Edge WebView2) ist wiederholt abgestürzt.\n\n"
               L"Starten Sie Nimbra Support erneut. Hilft das nicht, installieren Sie die WebView2 Runtime neu:\n") +
           runtime_download_page;
}

}  // namespace win

common::Result<int> run_shell(manifest::AppDescription description, ShellHooks hooks) {
    if (!description.assets) return common::make_error("the application description has no page assets");
    // The web view's objects live in a single-threaded apartment whose handlers arrive
    // through this thread's message loop.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return common::make_error("this thread cannot host the web view", common::win::hresult_text(com));
    win::become_dpi_aware();
    // Started from Explorer, the program got a console of its own next to the window: it
    // goes. Started from a console it shares, that console stays.
    DWORD console_processes[2];
    if (::GetConsoleWindow() && ::GetConsoleProcessList(console_processes, 2) == 1) ::FreeConsole();
    int code = 0;
    {
        auto shell = std::make_unique<win::WinShell>(std::move(description), std::move(hooks));
        if (auto refused = shell->check_prerequisites()) {
            code = *refused;
        } else {
            auto started = shell->start();
            if (!started) {
                shell.reset();
                ::CoUninitialize();
                return common::make_error(started.error());
            }
            code = shell->run();
        }
    }
    ::CoUninitialize();
    return code;
}

}  // namespace nimbra::shell
