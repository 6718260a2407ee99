// A stand-in for the WebView2 runtime's client library (EmbeddedBrowserWebView.dll), built
// from the shell's own declarations, for tests under wine (where the real runtime does not
// run). It exports the runtime's entry point and implements the interfaces the shell uses
// with scripted behaviour: it records what the host asked (user data folder, language,
// settings, scripts, filters, navigations, what the host posts to the page) and plays the
// page's side (requests through the host's resource handler, messages as the page posts
// them with the announcement of each new document that the host's bridge script makes,
// navigations of the page and of its frames, new windows, a failing browser process, keys).
// It can refuse any setting or registration, and hold back the environment's completion.
//
// A test drives it through one more export, stand_in_call, with a JSON request and a JSON
// reply, always on the thread that runs the shell (the runtime's objects belong to it).
// Completion handlers are invoked later through a window of the stand-in's own on that
// thread, as the runtime does through the host's message loop.
#include "shell/win/webview2.h"

#include <winsock2.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace nimbra::shell::wv2;

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

LPWSTR task_string(std::wstring_view s) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = L'\0';
    return out;
}

std::wstring take(LPWSTR s) {
    std::wstring out = s ? s : L"";
    if (s) ::CoTaskMemFree(s);
    return out;
}

// The glob of AddWebResourceRequestedFilter: '*' any run, '?' one character.
bool glob_match(std::wstring_view pattern, std::wstring_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == L'*') {
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (glob_match(pattern.substr(1), text.substr(i))) return true;
        return false;
    }
    if (text.empty()) return false;
    if (pattern[0] != L'?' && pattern[0] != text[0]) return false;
    return glob_match(pattern.substr(1), text.substr(1));
}

// --- objects ------------------------------------------------------------------------------

struct Object {
    std::atomic<ULONG> refs{1};
    virtual ~Object() = default;
    // The interface for this IID, or none (no reference added).
    virtual void* query(REFIID riid) = 0;
};

template <class I>
struct Box {
    I iface;
    Object* owner;
};
template <class I>
Object* owner_of(I* self) {
    return reinterpret_cast<Box<I>*>(self)->owner;
}
template <class I>
HRESULT STDMETHODCALLTYPE query_interface(I* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    Object* o = owner_of(self);
    void* p = IsEqualIID(riid, IID_IUnknown) ? static_cast<void*>(self) : o->query(riid);
    if (!p) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++o->refs;
    *out = p;
    return S_OK;
}
template <class I>
ULONG STDMETHODCALLTYPE add_ref(I* self) {
    return ++owner_of(self)->refs;
}
template <class I>
ULONG STDMETHODCALLTYPE release(I* self) {
    Object* o = owner_of(self);
    ULONG left = --o->refs;
    if (left == 0) delete o;
    return left;
}
#define IUNKNOWN_OF(I) &query_interface<I>, &add_ref<I>, &release<I>

template <class I>
void release_iface(I* p) {
    if (p) p->lpVtbl->Release(p);
}

// A handler the host registered, kept with its own reference.
template <class I>
struct Registered {
    std::map<std::int64_t, I*> handlers;
    std::int64_t next = 1;
    HRESULT add(I* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_POINTER;
        handler->lpVtbl->AddRef(handler);
        token->value = next;
        handlers[next++] = handler;
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        auto it = handlers.find(token.value);
        if (it != handlers.end()) {
            release_iface(it->second);
            handlers.erase(it);
        }
        return S_OK;
    }
    void clear() {
        for (auto& [id, h] : handlers) release_iface(h);
        handlers.clear();
    }
    std::vector<I*> all() const {
        std::vector<I*> out;
        for (auto& [id, h] : handlers) out.push_back(h);
        return out;
    }
};

struct Environment;
struct Controller;
struct WebView;
const ICoreWebView2Vtbl* webview_table();

// --- the state of the stand-in ---------------------------------------------------------------

struct State {
    nlohmann::json record = nlohmann::json::object();
    std::vector<std::wstring> posted;  // what the host posted to the page, oldest first
    // "environment", "controller", a method ("add_NavigationStarting", "get_Settings") or a
    // setting ("put:devtools"): fail the next one
    std::map<std::string, HRESULT> failures;
    bool hold_environment = false;  // keep the next environment's completion until released
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* held = nullptr;
    HWND pump = nullptr;
    std::deque<std::function<void()>> later;
    WebView* webview = nullptr;          // the newest, not owned
    Controller* controller = nullptr;    // the newest, not owned
    Environment* environment = nullptr;  // the newest, not owned
};
State& state() {
    static State s;
    return s;
}

void push_record(const char* key, nlohmann::json value) {
    auto& r = state().record;
    if (!r.contains(key)) r[key] = nlohmann::json::array();
    r[key].push_back(std::move(value));
}

nlohmann::json call(const nlohmann::json& request);
constexpr UINT control_message = WM_APP + 1;

LRESULT CALLBACK pump_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == control_message) {
        // A request of the control channel, answered on this (the shell's) thread.
        const auto& line = *reinterpret_cast<const std::string*>(wparam);
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        *reinterpret_cast<std::string*>(lparam) =
            (parsed.is_object() ? call(parsed) : nlohmann::json{{"error", "no JSON object"}})
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return 1;
    }
    if (message == WM_APP) {
        while (!state().later.empty()) {
            auto task = std::move(state().later.front());
            state().later.pop_front();
            task();
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs `task` later, from the message loop of the thread that made the environment.
void later(std::function<void()> task) {
    auto& s = state();
    if (!s.pump) {
        // The class is this module's own: a copy of the stand-in loaded from another folder
        // (a runtime found elsewhere) has its own class with its own procedure.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&pump_proc), &self);
        WNDCLASSW wc{};
        wc.lpfnWndProc = pump_proc;
        wc.hInstance = self;
        wc.lpszClassName = L"NimbraStandInRuntime";
        ::RegisterClassW(&wc);
        s.pump =
            ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }
    s.later.push_back(std::move(task));
    ::PostMessageW(s.pump, WM_APP, 0, 0);
}

HRESULT take_failure(const char* what) {
    auto& f = state().failures;
    auto it = f.find(what);
    if (it == f.end()) return S_OK;
    HRESULT hr = it->second;
    f.erase(it);
    return hr;
}

// --- settings --------------------------------------------------------------------------------

struct Settings final : Object {
    Box<ICoreWebView2Settings3> box{{&vtbl}, this};
    void* query(REFIID riid) override {
        if (IsEqualIID(riid, IID_ICoreWebView2Settings) || IsEqualIID(riid, IID_ICoreWebView2Settings3))
            return &box.iface;
        return nullptr;
    }
    static void set(const char* name, BOOL value) { state().record["settings"][name] = value != FALSE; }
    using S = ICoreWebView2Settings3;
#define SETTING(get_name, put_name, key)                                   \
    static HRESULT STDMETHODCALLTYPE get_name(S*, BOOL* v) {               \
        auto& s = state().record["settings"];                              \
        *v = s.contains(key) ? (s[key].get<bool>() ? TRUE : FALSE) : TRUE; \
        return S_OK;                                                       \
    }                                                                      \
    static HRESULT STDMETHODCALLTYPE put_name(S*, BOOL v) {                \
        if (HRESULT f = take_failure("put:" key); FAILED(f)) return f;     \
        set(key, v);                                                       \
        return S_OK;                                                       \
    }
    SETTING(get_script, put_script, "script")
    SETTING(get_messages, put_messages, "web_messages")
    SETTING(get_dialogs, put_dialogs, "script_dialogs")
    SETTING(get_status_bar, put_status_bar, "status_bar")
    SETTING(get_devtools, put_devtools, "devtools")
    SETTING(get_context_menus, put_context_menus, "context_menus")
    SETTING(get_host_objects, put_host_objects, "host_objects")
    SETTING(get_zoom, put_zoom, "zoom_control")
    SETTING(get_error_page, put_error_page, "error_page")
    SETTING(get_accelerators, put_accelerators, "browser_accelerator_keys")
#undef SETTING
    static HRESULT STDMETHODCALLTYPE get_user_agent(S*, LPWSTR* v) {
        *v = task_string(L"stand-in");
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_user_agent(S*, LPCWSTR) { return S_OK; }
    static constexpr ICoreWebView2Settings3Vtbl vtbl{
        IUNKNOWN_OF(S),  &get_script,        &put_script,        &get_messages,     &put_messages,
        &get_dialogs,    &put_dialogs,       &get_status_bar,    &put_status_bar,   &get_devtools,
        &put_devtools,   &get_context_menus, &put_context_menus, &get_host_objects, &put_host_objects,
        &get_zoom,       &put_zoom,          &get_error_page,    &put_error_page,   &get_user_agent,
        &put_user_agent, &get_accelerators,  &put_accelerators};
};

// --- event arguments -------------------------------------------------------------------------

struct MessageArgs final : Object {
    using I = ICoreWebView2WebMessageReceivedEventArgs;
    Box<I> box{{&vtbl}, this};
    std::wstring source, json;
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2WebMessageReceivedEventArgs) ? &box.iface : nullptr;
    }
    static MessageArgs* of(I* self) { return static_cast<MessageArgs*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_source(I* self, LPWSTR* v) {
        *v = task_string(of(self)->source);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_json(I* self, LPWSTR* v) {
        *v = task_string(of(self)->json);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE try_string(I* self, LPWSTR* v) {
        auto parsed = nlohmann::json::parse(narrow(of(self)->json), nullptr, false);
        if (!parsed.is_string()) {
            *v = nullptr;
            return E_INVALIDARG;
        }
        *v = task_string(widen(parsed.get<std::string>()));
        return S_OK;
    }
    static constexpr ICoreWebView2WebMessageReceivedEventArgsVtbl vtbl{IUNKNOWN_OF(I), &get_source, &get_json,
                                                                       &try_string};
};

struct NavigationArgs final : Object {
    using I = ICoreWebView2NavigationStartingEventArgs;
    Box<I> box{{&vtbl}, this};
    std::wstring uri;
    BOOL cancel = FALSE;
    UINT64 id = 0;
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2NavigationStartingEventArgs) ? &box.iface : nullptr;
    }
    static NavigationArgs* of(I* self) { return static_cast<NavigationArgs*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_uri(I* self, LPWSTR* v) {
        *v = task_string(of(self)->uri);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_false(I*, BOOL* v) {
        *v = FALSE;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_cancel(I* self, BOOL* v) {
        *v = of(self)->cancel;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_cancel(I* self, BOOL v) {
        of(self)->cancel = v;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_id(I* self, UINT64* v) {
        *v = of(self)->id;
        return S_OK;
    }
    static constexpr ICoreWebView2NavigationStartingEventArgsVtbl vtbl{
        IUNKNOWN_OF(I), &get_uri, &get_false, &get_false, nullptr, &get_cancel, &put_cancel, &get_id};
};

struct NewWindowArgs final : Object {
    using I = ICoreWebView2NewWindowRequestedEventArgs;
    Box<I> box{{&vtbl}, this};
    std::wstring uri;
    BOOL handled = FALSE;
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2NewWindowRequestedEventArgs) ? &box.iface : nullptr;
    }
    static NewWindowArgs* of(I* self) { return static_cast<NewWindowArgs*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_uri(I* self, LPWSTR* v) {
        *v = task_string(of(self)->uri);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_new_window(I*, ICoreWebView2*) { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE get_new_window(I*, ICoreWebView2** v) {
        *v = nullptr;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_handled(I* self, BOOL v) {
        of(self)->handled = v;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_handled(I* self, BOOL* v) {
        *v = of(self)->handled;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_user(I*, BOOL* v) {
        *v = TRUE;
        return S_OK;
    }
    static constexpr ICoreWebView2NewWindowRequestedEventArgsVtbl vtbl{IUNKNOWN_OF(I),  &get_uri,     &put_new_window,
                                                                       &get_new_window, &put_handled, &get_handled,
                                                                       &get_user,       nullptr,      nullptr};
};

struct Response final : Object {
    using I = ICoreWebView2WebResourceResponse;
    Box<I> box{{&vtbl}, this};
    std::string content;
    bool has_content = false;
    int status = 0;
    std::wstring reason, headers;
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2WebResourceResponse) ? &box.iface : nullptr;
    }
    static Response* of(I* self) { return static_cast<Response*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_content(I*, IStream** v) {
        *v = nullptr;
        return E_NOTIMPL;
    }
    static HRESULT STDMETHODCALLTYPE put_content(I*, IStream*) { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE get_status(I* self, int* v) {
        *v = of(self)->status;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_status(I* self, int v) {
        of(self)->status = v;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_reason(I* self, LPWSTR* v) {
        *v = task_string(of(self)->reason);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_reason(I* self, LPCWSTR v) {
        of(self)->reason = v ? v : L"";
        return S_OK;
    }
    static constexpr ICoreWebView2WebResourceResponseVtbl vtbl{IUNKNOWN_OF(I), &get_content, &put_content, nullptr,
                                                               &get_status,    &put_status,  &get_reason,  &put_reason};
};

struct Request final : Object {
    using I = ICoreWebView2WebResourceRequest;
    Box<I> box{{&vtbl}, this};
    std::wstring uri, method = L"GET";
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2WebResourceRequest) ? &box.iface : nullptr;
    }
    static Request* of(I* self) { return static_cast<Request*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_uri(I* self, LPWSTR* v) {
        *v = task_string(of(self)->uri);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_uri(I* self, LPCWSTR v) {
        of(self)->uri = v ? v : L"";
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_method(I* self, LPWSTR* v) {
        *v = task_string(of(self)->method);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_method(I* self, LPCWSTR v) {
        of(self)->method = v ? v : L"";
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_content(I*, IStream** v) {
        *v = nullptr;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_content(I*, IStream*) { return E_NOTIMPL; }
    static constexpr ICoreWebView2WebResourceRequestVtbl vtbl{IUNKNOWN_OF(I), &get_uri,     &put_uri,     &get_method,
                                                              &put_method,    &get_content, &put_content, nullptr};
};

struct ResourceArgs final : Object {
    using I = ICoreWebView2WebResourceRequestedEventArgs;
    Box<I> box{{&vtbl}, this};
    Request* request = new Request;
    Response* response = nullptr;
    ~ResourceArgs() override {
        release_iface(&request->box.iface);
        if (response) release_iface(&response->box.iface);
    }
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2WebResourceRequestedEventArgs) ? &box.iface : nullptr;
    }
    static ResourceArgs* of(I* self) { return static_cast<ResourceArgs*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_request(I* self, ICoreWebView2WebResourceRequest** v) {
        *v = &of(self)->request->box.iface;
        (*v)->lpVtbl->AddRef(*v);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_response(I* self, ICoreWebView2WebResourceResponse** v) {
        auto* r = of(self)->response;
        *v = r ? &r->box.iface : nullptr;
        if (*v) (*v)->lpVtbl->AddRef(*v);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_response(I* self, ICoreWebView2WebResourceResponse* v) {
        auto* args = of(self);
        if (v) v->lpVtbl->AddRef(v);
        if (args->response) release_iface(&args->response->box.iface);
        args->response = v ? static_cast<Response*>(owner_of(v)) : nullptr;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_context(I*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) {
        *v = COREWEBVIEW2_WEB_RESOURCE_CONTEXT(1);  // document
        return S_OK;
    }
    static constexpr ICoreWebView2WebResourceRequestedEventArgsVtbl vtbl{IUNKNOWN_OF(I), &get_request, &get_response,
                                                                         &put_response,  nullptr,      &get_context};
};

struct ProcessArgs final : Object {
    using I = ICoreWebView2ProcessFailedEventArgs;
    Box<I> box{{&vtbl}, this};
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2ProcessFailedEventArgs) ? &box.iface : nullptr;
    }
    static HRESULT STDMETHODCALLTYPE get_kind(I* self, COREWEBVIEW2_PROCESS_FAILED_KIND* v) {
        *v = static_cast<ProcessArgs*>(owner_of(self))->kind;
        return S_OK;
    }
    static constexpr ICoreWebView2ProcessFailedEventArgsVtbl vtbl{IUNKNOWN_OF(I), &get_kind};
};

struct KeyArgs final : Object {
    using I = ICoreWebView2AcceleratorKeyPressedEventArgs;
    Box<I> box{{&vtbl}, this};
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    BOOL handled = FALSE;
    void* query(REFIID riid) override {
        return IsEqualIID(riid, IID_ICoreWebView2AcceleratorKeyPressedEventArgs) ? &box.iface : nullptr;
    }
    static KeyArgs* of(I* self) { return static_cast<KeyArgs*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_kind(I* self, COREWEBVIEW2_KEY_EVENT_KIND* v) {
        *v = of(self)->kind;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_key(I* self, UINT* v) {
        *v = of(self)->key;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_lparam(I*, INT* v) {
        *v = 0;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_status(I*, COREWEBVIEW2_PHYSICAL_KEY_STATUS* v) {
        *v = {};
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_handled(I* self, BOOL* v) {
        *v = of(self)->handled;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_handled(I* self, BOOL v) {
        of(self)->handled = v;
        return S_OK;
    }
    static constexpr ICoreWebView2AcceleratorKeyPressedEventArgsVtbl vtbl{
        IUNKNOWN_OF(I), &get_kind, &get_key, &get_lparam, &get_status, &get_handled, &put_handled};
};

// --- the web view ------------------------------------------------------------------------------

struct WebView final : Object {
    using I = ICoreWebView2;
    Box<I> box{{webview_table()}, this};
    Settings* settings = new Settings;
    Environment* environment = nullptr;
    std::wstring source;
    std::vector<std::wstring> filters;
    Registered<ICoreWebView2NavigationStartingEventHandler> navigation;
    Registered<ICoreWebView2NavigationStartingEventHandler> frame_navigation;
    Registered<ICoreWebView2WebMessageReceivedEventHandler> messages;
    Registered<ICoreWebView2NewWindowRequestedEventHandler> new_windows;
    Registered<ICoreWebView2WebResourceRequestedEventHandler> resources;
    Registered<ICoreWebView2ProcessFailedEventHandler> failures;
    bool closed = false;
    UINT64 next_navigation = 1;
    int documents_made = 0;
    std::string document;  // the id the current document announced itself with

    ~WebView() override {
        close();
        release_iface(&settings->box.iface);
        if (state().webview == this) state().webview = nullptr;
    }
    void close() {
        closed = true;
        navigation.clear();
        frame_navigation.clear();
        messages.clear();
        new_windows.clear();
        resources.clear();
        failures.clear();
    }
    void* query(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2) ? &box.iface : nullptr; }
    static WebView* of(I* self) { return static_cast<WebView*>(owner_of(self)); }

    // The page's side: a navigation as the runtime raises it (of a frame: through the
    // frames' handlers). True when it went ahead.
    bool navigate(const std::wstring& uri, bool frame = false) {
        auto* args = new NavigationArgs;
        args->uri = uri;
        args->id = next_navigation++;
        for (auto* h : (frame ? frame_navigation : navigation).all())
            h->lpVtbl->Invoke(h, &box.iface, &args->box.iface);
        bool cancelled = args->cancel != FALSE;
        release_iface(&args->box.iface);
        push_record(frame ? "frame_navigations" : "navigations", {{"uri", narrow(uri)}, {"cancelled", cancelled}});
        if (!cancelled && !frame) source = uri;
        return !cancelled;
    }

    // A message as the page posts it, from `from` (the current document by default).
    void post_message(const nlohmann::json& message, const std::wstring& from) {
        auto* args = new MessageArgs;
        args->source = from;
        args->json = widen(message.dump());
        for (auto* h : messages.all()) h->lpVtbl->Invoke(h, &box.iface, &args->box.iface);
        release_iface(&args->box.iface);
    }

    // A new document commits: the host's bridge script (when the host added one) runs first
    // in it and announces the document.
    void announce() {
        document = "document-" + std::to_string(++documents_made);
        if (state().record.contains("scripts")) post_message({{"document", document}}, source);
    }

    // A request as the page's document makes it: through the host's handler when a filter
    // matches; the answer, or none.
    nlohmann::json request(const std::wstring& uri, bool unfiltered = false);
};

struct Environment final : Object {
    using I = ICoreWebView2Environment;
    Box<I> box{{&vtbl}, this};
    ~Environment() override {
        if (state().environment == this) state().environment = nullptr;
    }
    void* query(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2Environment) ? &box.iface : nullptr; }
    static HRESULT STDMETHODCALLTYPE
    create_controller(I* self, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
    static HRESULT STDMETHODCALLTYPE create_response(I*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                     ICoreWebView2WebResourceResponse** out) {
        if (!out) return E_POINTER;
        auto* r = new Response;
        r->status = status;
        r->reason = reason ? reason : L"";
        r->headers = headers ? headers : L"";
        if (content) {
            r->has_content = true;
            char buffer[4096];
            ULONG got = 0;
            while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) r->content.append(buffer, got);
        }
        *out = &r->box.iface;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE version(I*, LPWSTR* v) {
        *v = task_string(L"120.0.0.0");
        return S_OK;
    }
    static constexpr ICoreWebView2EnvironmentVtbl vtbl{
        IUNKNOWN_OF(I), &create_controller, &create_response, &version, nullptr, nullptr};
};

nlohmann::json WebView::request(const std::wstring& uri, bool unfiltered) {
    bool matched = unfiltered;
    for (const auto& f : filters) matched = matched || glob_match(f, uri);
    nlohmann::json out{{"uri", narrow(uri)}};
    if (!matched) {
        out["filtered"] = false;
        return out;
    }
    auto* args = new ResourceArgs;
    args->request->uri = uri;
    for (auto* h : resources.all()) h->lpVtbl->Invoke(h, &box.iface, &args->box.iface);
    if (auto* r = args->response) {
        out["status"] = r->status;
        out["reason"] = narrow(r->reason);
        out["headers"] = narrow(r->headers);
        out["text"] = r->content;
        out["has_body"] = r->has_content;
    } else {
        out["unanswered"] = true;
    }
    release_iface(&args->box.iface);
    return out;
}

// The methods of ICoreWebView2 the host calls.
struct WebViewMethods {
    using I = ICoreWebView2;
    static WebView* of(I* self) { return WebView::of(self); }
    static HRESULT STDMETHODCALLTYPE get_settings(I* self, ICoreWebView2Settings** v) {
        if (HRESULT f = take_failure("get_Settings"); FAILED(f)) {
            *v = nullptr;
            return f;
        }
        auto* s = of(self)->settings;
        *v = reinterpret_cast<ICoreWebView2Settings*>(&s->box.iface);
        (*v)->lpVtbl->AddRef(*v);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_source(I* self, LPWSTR* v) {
        *v = task_string(of(self)->source);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE navigate(I* self, LPCWSTR uri) {
        if (!uri) return E_INVALIDARG;
        std::wstring target = uri;
        push_record("navigate_calls", narrow(target));
        // As the runtime: the navigation starts later, then the document is requested.
        WebView* w = of(self);
        w->box.iface.lpVtbl->AddRef(&w->box.iface);
        later([w, target] {
            if (!w->closed && w->navigate(target)) {
                auto served = w->request(target);
                bool loaded = served.value("status", 0) == 200;
                push_record("documents", std::move(served));
                if (loaded) w->announce();
            }
            release_iface(&w->box.iface);
        });
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE navigate_to_string(I*, LPCWSTR) { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE add_navigation(I* self, ICoreWebView2NavigationStartingEventHandler* h,
                                                    EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_NavigationStarting"); FAILED(f)) return f;
        return of(self)->navigation.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE add_frame_navigation(I* self, ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_FrameNavigationStarting"); FAILED(f)) return f;
        return of(self)->frame_navigation.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_frame_navigation(I* self, EventRegistrationToken t) {
        return of(self)->frame_navigation.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE remove_navigation(I* self, EventRegistrationToken t) {
        return of(self)->navigation.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE add_failed(I* self, ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_ProcessFailed"); FAILED(f)) return f;
        return of(self)->failures.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_failed(I* self, EventRegistrationToken t) {
        return of(self)->failures.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE
    add_script(I*, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
        if (HRESULT f = take_failure("AddScriptToExecuteOnDocumentCreated"); FAILED(f)) return f;
        push_record("scripts", narrow(script ? script : L""));
        if (handler) {
            handler->lpVtbl->AddRef(handler);
            later([handler] {
                handler->lpVtbl->Invoke(handler, S_OK, L"1");
                release_iface(handler);
            });
        }
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE remove_script(I*, LPCWSTR) { return S_OK; }
    static HRESULT STDMETHODCALLTYPE execute_script(I*, LPCWSTR script,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) {
        push_record("executed", narrow(script ? script : L""));
        if (handler) {
            handler->lpVtbl->AddRef(handler);
            later([handler] {
                handler->lpVtbl->Invoke(handler, S_OK, L"null");
                release_iface(handler);
            });
        }
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE reload(I*) {
        push_record("reloads", true);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE post_json(I* self, LPCWSTR json) {
        if (of(self)->closed) return E_UNEXPECTED;
        state().posted.emplace_back(json ? json : L"");
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE post_string(I* self, LPCWSTR text) {
        nlohmann::json s = narrow(text ? text : L"");
        return post_json(self, widen(s.dump()).c_str());
    }
    static HRESULT STDMETHODCALLTYPE add_message(I* self, ICoreWebView2WebMessageReceivedEventHandler* h,
                                                 EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_WebMessageReceived"); FAILED(f)) return f;
        return of(self)->messages.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_message(I* self, EventRegistrationToken t) {
        return of(self)->messages.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE add_new_window(I* self, ICoreWebView2NewWindowRequestedEventHandler* h,
                                                    EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_NewWindowRequested"); FAILED(f)) return f;
        return of(self)->new_windows.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_new_window(I* self, EventRegistrationToken t) {
        return of(self)->new_windows.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE open_devtools(I*) {
        push_record("devtools_opened", true);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE add_resource(I* self, ICoreWebView2WebResourceRequestedEventHandler* h,
                                                  EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_WebResourceRequested"); FAILED(f)) return f;
        return of(self)->resources.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_resource(I* self, EventRegistrationToken t) {
        return of(self)->resources.remove(t);
    }
    static HRESULT STDMETHODCALLTYPE add_filter(I* self, const LPCWSTR uri,
                                                const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
        if (!uri) return E_INVALIDARG;
        if (HRESULT f = take_failure("AddWebResourceRequestedFilter"); FAILED(f)) return f;
        of(self)->filters.emplace_back(uri);
        push_record("filters", {{"uri", narrow(uri)}, {"context", int(context)}});
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE remove_filter(I*, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
        return S_OK;
    }
};

constexpr ICoreWebView2Vtbl make_webview_vtbl() {
    using M = WebViewMethods;
    ICoreWebView2Vtbl v{};
    v.QueryInterface = &query_interface<ICoreWebView2>;
    v.AddRef = &add_ref<ICoreWebView2>;
    v.Release = &release<ICoreWebView2>;
    v.get_Settings = &M::get_settings;
    v.get_Source = &M::get_source;
    v.Navigate = &M::navigate;
    v.NavigateToString = &M::navigate_to_string;
    v.add_NavigationStarting = &M::add_navigation;
    v.remove_NavigationStarting = &M::remove_navigation;
    v.add_FrameNavigationStarting = &M::add_frame_navigation;
    v.remove_FrameNavigationStarting = &M::remove_frame_navigation;
    v.add_ProcessFailed = &M::add_failed;
    v.remove_ProcessFailed = &M::remove_failed;
    v.AddScriptToExecuteOnDocumentCreated = &M::add_script;
    v.RemoveScriptToExecuteOnDocumentCreated = &M::remove_script;
    v.ExecuteScript = &M::execute_script;
    v.Reload = &M::reload;
    v.PostWebMessageAsJson = &M::post_json;
    v.PostWebMessageAsString = &M::post_string;
    v.add_WebMessageReceived = &M::add_message;
    v.remove_WebMessageReceived = &M::remove_message;
    v.add_NewWindowRequested = &M::add_new_window;
    v.remove_NewWindowRequested = &M::remove_new_window;
    v.OpenDevToolsWindow = &M::open_devtools;
    v.add_WebResourceRequested = &M::add_resource;
    v.remove_WebResourceRequested = &M::remove_resource;
    v.AddWebResourceRequestedFilter = &M::add_filter;
    v.RemoveWebResourceRequestedFilter = &M::remove_filter;
    return v;
}
constexpr ICoreWebView2Vtbl webview_vtbl = make_webview_vtbl();
const ICoreWebView2Vtbl* webview_table() { return &webview_vtbl; }

// --- the controller ---------------------------------------------------------------------------

struct Controller final : Object {
    using I = ICoreWebView2Controller;
    Box<I> box{{&vtbl}, this};
    WebView* webview = new WebView;
    HWND parent = nullptr;
    Registered<ICoreWebView2AcceleratorKeyPressedEventHandler> keys;
    ~Controller() override {
        if (state().controller == this) state().controller = nullptr;
        keys.clear();
        release_iface(&webview->box.iface);
    }
    void* query(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2Controller) ? &box.iface : nullptr; }
    static Controller* of(I* self) { return static_cast<Controller*>(owner_of(self)); }
    static HRESULT STDMETHODCALLTYPE get_visible(I*, BOOL* v) {
        auto& r = state().record;
        *v = r.contains("visible") && r["visible"].get<bool>();
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_visible(I*, BOOL v) {
        state().record["visible"] = v != FALSE;
        push_record("visibility", v != FALSE);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_bounds(I*, RECT* v) {
        *v = {};
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_bounds(I*, RECT r) {
        state().record["bounds"] = {r.left, r.top, r.right, r.bottom};
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_zoom(I*, double* v) {
        *v = 1.0;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_zoom(I*, double) { return S_OK; }
    static HRESULT STDMETHODCALLTYPE set_bounds_zoom(I* self, RECT r, double) { return put_bounds(self, r); }
    static HRESULT STDMETHODCALLTYPE move_focus(I*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
        push_record("focus_moves", int(reason));
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE add_keys(I* self, ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                              EventRegistrationToken* t) {
        if (HRESULT f = take_failure("add_AcceleratorKeyPressed"); FAILED(f)) return f;
        return of(self)->keys.add(h, t);
    }
    static HRESULT STDMETHODCALLTYPE remove_keys(I* self, EventRegistrationToken t) { return of(self)->keys.remove(t); }
    static HRESULT STDMETHODCALLTYPE get_parent(I* self, HWND* v) {
        *v = of(self)->parent;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_parent(I* self, HWND v) {
        of(self)->parent = v;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE notify_moved(I*) {
        auto& r = state().record;
        r["moves"] = r.value("moves", 0) + 1;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE close(I* self) {
        Controller* c = of(self);
        c->keys.clear();
        c->webview->close();
        auto& r = state().record;
        r["closed"] = r.value("closed", 0) + 1;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_webview(I* self, ICoreWebView2** v) {
        *v = &of(self)->webview->box.iface;
        (*v)->lpVtbl->AddRef(*v);
        return S_OK;
    }
    static constexpr ICoreWebView2ControllerVtbl vtbl{
        IUNKNOWN_OF(I), &get_visible, &put_visible, &get_bounds,      &put_bounds, &get_zoom,
        &put_zoom,      nullptr,      nullptr,      &set_bounds_zoom, &move_focus, nullptr,
        nullptr,        nullptr,      nullptr,      nullptr,          nullptr,     &add_keys,
        &remove_keys,   &get_parent,  &put_parent,  &notify_moved,    &close,      &get_webview};
};

HRESULT STDMETHODCALLTYPE
Environment::create_controller(I*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    push_record("controllers", {{"parent_is_window", ::IsWindow(parent) != FALSE}});
    HRESULT failure = take_failure("controller");
    handler->lpVtbl->AddRef(handler);
    later([parent, handler, failure] {
        if (FAILED(failure)) {
            handler->lpVtbl->Invoke(handler, failure, nullptr);
        } else if (!::IsWindow(parent)) {
            handler->lpVtbl->Invoke(handler, E_ABORT, nullptr);
        } else {
            auto* c = new Controller;
            c->parent = parent;
            state().webview = c->webview;
            state().controller = c;
            handler->lpVtbl->Invoke(handler, S_OK, &c->box.iface);
            release_iface(&c->box.iface);
        }
        release_iface(handler);
    });
    return S_OK;
}

// --- the test's requests ----------------------------------------------------------------------

nlohmann::json call(const nlohmann::json& request) {
    auto& s = state();
    const std::string op = request.value("op", "");
    if (op == "record") {
        nlohmann::json out = s.record;
        return out;
    }
    if (op == "reset") {
        // A new test in the same process: nothing recorded, nothing pending.
        s.record = nlohmann::json::object();
        s.posted.clear();
        s.failures.clear();
        s.hold_environment = false;
        return nlohmann::json::object();
    }
    if (op == "hold_next_environment") {
        s.hold_environment = true;
        return nlohmann::json::object();
    }
    if (op == "release_environment") {
        // The held completion comes now, with an environment: whether the host kept it.
        auto* handler = std::exchange(s.held, nullptr);
        if (!handler) return {{"error", "nothing held"}};
        auto* e = new Environment;
        s.environment = e;
        handler->lpVtbl->Invoke(handler, S_OK, &e->box.iface);
        release_iface(&e->box.iface);
        release_iface(handler);
        return {{"environment_kept", s.environment != nullptr},
                {"controllers", s.record.contains("controllers") ? s.record["controllers"].size() : 0}};
    }
    if (op == "fail_next") {
        s.failures[request.at("what").get<std::string>()] = HRESULT(request.at("hr").get<std::int64_t>());
        return nlohmann::json::object();
    }
    if (op == "posted") {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& text : s.posted) out.push_back(nlohmann::json::parse(narrow(text), nullptr, false));
        s.posted.clear();
        return out;
    }
    WebView* w = s.webview;
    if (!w || w->closed) return {{"error", "no web view"}};
    if (op == "request")
        return w->request(widen(request.at("uri").get<std::string>()), request.value("unfiltered", false));
    if (op == "navigate") return {{"went", w->navigate(widen(request.at("uri").get<std::string>()))}};
    if (op == "frame_navigate") return {{"went", w->navigate(widen(request.at("uri").get<std::string>()), true)}};
    if (op == "announce") {
        w->announce();
        return {{"document", w->document}};
    }
    if (op == "message") {
        // As the bridge posts it: with its document's id, unless the test gives one.
        nlohmann::json message = request.at("message");
        if (message.is_object() && !message.contains("document") && !request.value("raw", false))
            message["document"] = w->document;
        w->post_message(message, widen(request.value("source", narrow(w->source))));
        return {{"document", w->document}};
    }
    if (op == "new_window") {
        auto* args = new NewWindowArgs;
        args->uri = widen(request.at("uri").get<std::string>());
        for (auto* h : w->new_windows.all()) h->lpVtbl->Invoke(h, &w->box.iface, &args->box.iface);
        bool handled = args->handled != FALSE;
        release_iface(&args->box.iface);
        return {{"handled", handled}};
    }
    if (op == "process_failed") {
        auto* args = new ProcessArgs;
        args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND(request.value("kind", 0));
        for (auto* h : w->failures.all()) h->lpVtbl->Invoke(h, &w->box.iface, &args->box.iface);
        release_iface(&args->box.iface);
        return nlohmann::json::object();
    }
    if (op == "key") {
        Controller* c = s.controller;
        if (!c) return {{"error", "no controller"}};
        auto* args = new KeyArgs;
        args->kind = COREWEBVIEW2_KEY_EVENT_KIND(request.value("kind", 0));
        args->key = request.at("key").get<UINT>();
        // The modifiers held down, as this thread's keyboard state shows them while the key
        // is reported.
        BYTE before[256]{};
        ::GetKeyboardState(before);
        BYTE held[256];
        std::copy(std::begin(before), std::end(before), std::begin(held));
        for (auto [name, vk] : {std::pair{"ctrl", VK_CONTROL}, std::pair{"shift", VK_SHIFT}, std::pair{"alt", VK_MENU}})
            held[vk] = request.value(name, false) ? 0x80 : 0;
        ::SetKeyboardState(held);
        for (auto* h : c->keys.all()) h->lpVtbl->Invoke(h, &c->box.iface, &args->box.iface);
        ::SetKeyboardState(before);
        bool handled = args->handled != FALSE;
        release_iface(&args->box.iface);
        return {{"handled", handled}};
    }
    return {{"error", "unknown op " + op}};
}

// A test in another process drives the stand-in through a loopback connection to the port
// in NIMBRA_STAND_IN_PORT: one JSON request a line, one JSON reply a line, each carried out
// on the shell's thread as stand_in_call does.
void start_control_channel() {
    static bool started = false;
    char port_text[16]{};
    if (started || ::GetEnvironmentVariableA("NIMBRA_STAND_IN_PORT", port_text, sizeof port_text) == 0) return;
    started = true;
    HWND pump = state().pump;
    const int port = std::atoi(port_text);
    std::thread([pump, port] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(u_short(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        std::string buffer;
        char chunk[4096];
        for (;;) {
            int n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, std::size_t(n));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, end), reply;
                buffer.erase(0, end + 1);
                if (!::SendMessageW(pump, control_message, reinterpret_cast<WPARAM>(&line),
                                    reinterpret_cast<LPARAM>(&reply)))
                    reply = R"({"error":"the shell's thread is gone"})";
                reply += '\n';
                for (std::size_t sent = 0; sent < reply.size();) {
                    int m = ::send(s, reply.data() + sent, int(reply.size() - sent), 0);
                    if (m <= 0) break;
                    sent += std::size_t(m);
                }
            }
        }
        ::closesocket(s);
    }).detach();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
                                                IUnknown* options_unknown,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    APTTYPE apartment{};
    APTTYPEQUALIFIER qualifier{};
    HRESULT apt = ::CoGetApartmentType(&apartment, &qualifier);
    nlohmann::json made{{"check_running_instance", check_running_instance},
                        {"runtime_type", runtime_type},
                        {"user_data_folder", narrow(user_data_folder ? user_data_folder : L"")},
                        {"sta", SUCCEEDED(apt) && (apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA)}};
    if (options_unknown) {
        ICoreWebView2EnvironmentOptions* options = nullptr;
        if (SUCCEEDED(options_unknown->QueryInterface(IID_ICoreWebView2EnvironmentOptions,
                                                      reinterpret_cast<void**>(&options))) &&
            options) {
            LPWSTR value = nullptr;
            options->lpVtbl->get_Language(options, &value);
            made["language"] = narrow(take(value));
            value = nullptr;
            options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &value);
            made["target_version"] = narrow(take(value));
            value = nullptr;
            options->lpVtbl->get_AdditionalBrowserArguments(options, &value);
            made["arguments_set"] = value != nullptr;
            take(value);
            // Options we do not declare must be refused, not answered with a wrong table.
            void* unknown = nullptr;
            const GUID options2 = {0xff85c98a, 0x1ba7, 0x4a6b, {0x90, 0xc8, 0x2b, 0x75, 0x2c, 0x89, 0xe9, 0xe2}};
            made["options2_refused"] =
                options->lpVtbl->QueryInterface(options, options2, &unknown) == E_NOINTERFACE && !unknown;
            release_iface(options);
        }
    }
    push_record("environments", made);
    later([] {});  // the stand-in's window on this thread, for what comes later
    start_control_channel();
    if (HRESULT failure = take_failure("environment_at_once"); FAILED(failure)) return failure;
    HRESULT failure = take_failure("environment");
    handler->lpVtbl->AddRef(handler);
    if (std::exchange(state().hold_environment, false)) {
        if (state().held) release_iface(state().held);
        state().held = handler;
        return S_OK;
    }
    later([handler, failure] {
        if (FAILED(failure)) {
            handler->lpVtbl->Invoke(handler, failure, nullptr);
        } else {
            auto* e = new Environment;
            state().environment = e;
            handler->lpVtbl->Invoke(handler, S_OK, &e->box.iface);
            release_iface(&e->box.iface);
        }
        release_iface(handler);
    });
    return S_OK;
}

// One request of the test as JSON; the reply as JSON into `reply` (its length, which may
// exceed `size`: call again with room for it).
extern "C" __declspec(dllexport) int stand_in_call(const char* request, char* reply, int size) {
    static std::string last;
    auto parsed = nlohmann::json::parse(request ? request : "", nullptr, false);
    last = parsed.is_object() ? call(parsed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              : std::string(R"({"error":"no JSON object"})");
    if (reply && size > 0) {
        int n = std::min<int>(size - 1, int(last.size()));
        std::copy(last.begin(), last.begin() + n, reply);
        reply[n] = '\0';
    }
    return int(last.size());
}
