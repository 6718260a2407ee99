// The shell on Linux: GTK 3 windows with a WebKitGTK view each, the page served from the
// "app" scheme, the bridge as a user script and the tray through ayatana's indicator.
// Every GTK and WebKit call happens on the main thread; other threads post to it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/log.h"
#include "shell/core_commands.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "shell/shell_core.h"

namespace nimbra::shell {
namespace {

constexpr char app_scheme[] = "app";
constexpr std::string_view app_origin = "app://localhost";
constexpr char message_handler[] = "nimbra";

auto logger() { return common::log::get("nimbra_support::shell"); }

// A page is ours when it comes from the app scheme's one host.
bool is_local_url(std::string_view uri) { return is_on_origin(uri, app_origin); }

// Runs a task on the main loop, from any thread.
void post_to_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell;

struct WindowEntry final : ShellCore::Window {
    WindowEntry(GtkShell* shell, std::string label) : Window(std::move(label)), shell(shell) {}
    bool is_open() const override { return window != nullptr; }

    GtkShell* shell;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool maximizable = true;
};

class GtkShell final : public ShellCore {
public:
    GtkShell(manifest::AppDescription description, ShellHooks hooks)
        : ShellCore(std::move(description), std::move(hooks)) {
        const char* driver = std::getenv("NIMBRA_WEBDRIVER");
        webdriver_ = driver && std::string_view(driver) == "1";
    }

    ~GtkShell() override {
        for (const auto& w : windows()) {
            if (auto& entry = static_cast<WindowEntry&>(*w); entry.window) gtk_widget_destroy(entry.window);
        }
        if (tray_) g_object_unref(tray_);
        if (!tray_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(tray_dir_, ec);
        }
        if (context_) g_object_unref(context_);
    }

    common::Result<void> start();
    int run() {
        gtk_main();
        return exit_code_.value_or(0);
    }

    // --- Shell --------------------------------------------------------------------
    void show_window(std::string_view label) override {
        post_to_main([this, label = std::string(label)] {
            if (auto* w = entry(label); w && w->window) {
                // Un-minimised, shown, then given the focus.
                gtk_window_deiconify(GTK_WINDOW(w->window));
                gtk_widget_show(w->window);
                gtk_window_present_with_time(GTK_WINDOW(w->window), gtk_get_current_event_time());
            }
        });
    }

    void set_tray_tooltip(std::string tooltip) override {
        post_to_main([this, tooltip = std::move(tooltip)] {
            if (tray_) app_indicator_set_title(tray_, tooltip.c_str());
        });
    }

    void post(std::function<void()> task) override { post_to_main(std::move(task)); }

    common::Result<void> create_tray(const TraySpec& spec) override;

private:
    friend struct Callbacks;

    // Every window of the table is one of ours.
    WindowEntry* entry(std::string_view label) const { return static_cast<WindowEntry*>(find_window(label)); }

    // --- ShellCore ------------------------------------------------------------------
    common::Result<void> open_window(const manifest::WindowSettings& settings) override;

    void destroy_window(Window& window) override {
        auto& w = static_cast<WindowEntry&>(window);
        gtk_widget_destroy(w.window);
        w.window = nullptr;
        w.view = nullptr;
    }

    void deliver_event(std::string_view webview, std::uint64_t handler, std::string_view event,
                       const nlohmann::json& payload) override {
        if (auto* w = entry(webview); w && w->view) {
            std::string script = event_dispatch_script(handler, event, payload);
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    }

    void end_loop() override { gtk_main_quit(); }

    std::optional<WindowFacts> window_facts(std::string_view label) override {
        auto* w = entry(label);
        if (!w || !w->window) return std::nullopt;
        WindowFacts facts;
        const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
        facts.title = title ? title : "";
        int scale = gtk_widget_get_scale_factor(w->window);
        facts.inner_width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale;
        facts.inner_height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale;
        if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            facts.outer_width = frame.width * scale;
            facts.outer_height = frame.height * scale;
        }
        facts.visible = gtk_widget_get_visible(w->window);
        facts.focused = gtk_window_is_active(GTK_WINDOW(w->window));
        return facts;
    }

    void handle_message(WindowEntry& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void serve(WebKitURISchemeRequest* request);

    WebKitWebContext* context_ = nullptr;
    AppIndicator* tray_ = nullptr;
    std::vector<std::string> tray_items_;
    std::filesystem::path tray_dir_;
    bool webdriver_ = false;
};

// The C callbacks, with access to the shell's insides.
struct Callbacks {
    static void serve(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkShell*>(data)->serve(request); }

    static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
        auto* w = static_cast<WindowEntry*>(data);
        w->shell->handle_message(*w, value, reply);
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri || !is_local_url(uri)) {
                logger()->warn("refused navigation to {}", uri ? uri : "(none)");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
        // Navigation has no place in a one-page window.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* i = items; i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                    webkit_context_menu_remove(menu, item);
                    break;
                default:
                    break;
            }
        }
        g_list_free(items);
        return FALSE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<WindowEntry*>(data);
        // A new document has none of the old one's handlers.
        if (event == WEBKIT_LOAD_COMMITTED) w->shell->listeners_.forget(w->label);
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<WindowEntry*>(data);
        w->shell->close_request(*w);
        return TRUE;  // the shell destroys the window itself once the close goes ahead
    }

    static void realize(GtkWidget* widget, gpointer data) {
        auto* w = static_cast<WindowEntry*>(data);
        if (!w->maximizable) {
            // GDK_FUNC_ALL with further bits means "all but these".
            if (GdkWindow* gdk = gtk_widget_get_window(widget))
                gdk_window_set_functions(gdk, GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
        }
    }

    static void tray_activate(GtkMenuItem* item, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbra-item"));
        if (id && shell->hooks_.tray_item) shell->hooks_.tray_item(id);
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell->description_.settings.product_name.c_str());
        auto& v = shell->description_.package_info.version;
        webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* s = static_cast<GtkShell*>(d);
                             auto* w = s->entry("main");
                             return w ? w->view : static_cast<WebKitWebView*>(nullptr);
                         }),
                         shell);
    }
};

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<manifest::ServedAsset> served;
    if (uri && is_local_url(uri))
        served = manifest::serve_asset(*description_.assets, path ? path : "/",
                                       description_.settings.content_security_policy);
    logger()->debug("page file {:?} served {:?}", path ? path : "", served ? served->key : "nothing");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = served->body.size();
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page_headers(*served))
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::handle_message(WindowEntry& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply is answered later, perhaps from another thread: hold it and its context.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    Responder responder([reply, js](bool ok, nlohmann::json result) {
        std::string text = message_text(reply_envelope(ok, std::move(result)));
        post_to_main([reply, js, text = std::move(text)] {
            JSCValue* answer = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });

    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw ? raw : "";
        g_free(raw);
    }
    const char* uri = webkit_web_view_get_uri(w.view);
    std::string page_url = uri ? uri : "";
    bool local_page = is_local_url(page_url);
    take_call(nlohmann::json::parse(text, nullptr, false), w.label, std::move(page_url), local_page,
              std::move(responder));
}

common::Result<void> GtkShell::open_window(const manifest::WindowSettings& s) {
    auto made = std::make_unique<WindowEntry>(this, s.label);
    made->maximizable = s.maximizable;
    WindowEntry* w = made.get();

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, s.title.value_or(description_.settings.product_name).c_str());
    gtk_window_set_default_size(win, int(s.width), int(s.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (s.min_width || s.min_height) {
        geometry.min_width = int(s.min_width.value_or(0));
        geometry.min_height = int(s.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_width || s.max_height) {
        geometry.max_width = int(s.max_width.value_or(G_MAXSHORT));
        geometry.max_height = int(s.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
    gtk_window_set_resizable(win, s.resizable);
    gtk_window_set_decorated(win, s.decorations);
    gtk_window_set_deletable(win, s.closable);
    gtk_window_set_accept_focus(win, s.focusable);
    gtk_window_set_keep_above(win, s.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
    if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    else if (s.x && s.y) gtk_window_move(win, int(*s.x), int(*s.y));
    if (description_.default_window_icon) {
        const auto& icon = *description_.default_window_icon;
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                      int(icon.height), int(icon.width) * 4);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge =
        bridge_script(fmt::format("window.webkit.messageHandlers.{}.postMessage(message)", message_handler));
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", message_handler).c_str(),
                     G_CALLBACK(Callbacks::message), w);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           gboolean(webdriver_), nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(Callbacks::decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(Callbacks::create_view), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(Callbacks::context_menu), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(Callbacks::load_changed), w);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(Callbacks::delete_event), w);
    g_signal_connect_after(w->window, "realize", G_CALLBACK(Callbacks::realize), w);

    std::string url = window_url(app_origin, s.url);
    webkit_web_view_load_uri(w->view, url.c_str());
    add_window(std::move(made));
    if (s.visible) {
        gtk_widget_show_all(w->window);
        if (s.focus) gtk_window_present(win);
    } else {
        gtk_widget_show(GTK_WIDGET(w->view));
    }
    return {};
}

common::Result<void> GtkShell::start() {
    description_.assets->on_startup();
    context_ = webkit_web_context_new();
    if (webdriver_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::automation_started), this);
    }
    webkit_web_context_register_uri_scheme(context_, app_scheme, Callbacks::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);

    return open_windows();
}

common::Result<void> GtkShell::create_tray(const TraySpec& spec) {
    if (tray_) return common::make_error("the tray exists already");
    // The indicator wants an icon file by name: write ours into a folder only we can read.
    std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / "nimbra-tray-XXXXXX").string();
    if (!g_mkdtemp_full(pattern.data(), 0700))
        return common::make_error("cannot create the tray icon folder", g_strerror(errno));
    tray_dir_ = pattern;
    auto images = manifest::app_icon_images();
    if (images.empty()) return common::make_error("the application icon has no images");
    const auto& largest = images.back();
    std::string icon_name = "nimbra-tray";
    {
        std::ofstream out(tray_dir_ / (icon_name + ".png"), std::ios::binary);
        out.write(largest.png.data(), std::streamsize(largest.png.size()));
        if (!out) return common::make_error("cannot write the tray icon");
    }
    // The icon goes by its full path: with an icon-theme path instead, the indicator reads
    // past the theme's search-path list whenever the icon theme changes, and crashes.
    std::string icon_path = (tray_dir_ / (icon_name + ".png")).string();
    tray_ = app_indicator_new(spec.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    GtkWidget* menu = gtk_menu_new();
    tray_items_.clear();
    for (const auto& item : spec.items) tray_items_.push_back(item.id);
    GtkWidget* activate = nullptr;
    for (std::size_t i = 0; i < spec.items.size(); ++i) {
        GtkWidget* entry = gtk_menu_item_new_with_label(spec.items[i].label.c_str());
        g_object_set_data(G_OBJECT(entry), "nimbra-item", const_cast<char*>(tray_items_[i].c_str()));
        g_signal_connect(entry, "activate", G_CALLBACK(Callbacks::tray_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        if (spec.items[i].id == spec.activate_item) activate = entry;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // Indicators deliver no left click; the secondary activation stands for it.
    if (activate) app_indicator_set_secondary_activate_target(tray_, activate);
    app_indicator_set_title(tray_, spec.tooltip.c_str());
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

}  // namespace

common::Result<int> run_shell(manifest::AppDescription description, ShellHooks hooks) {
    if (!description.assets) return common::make_error("the application description has no page assets");
    g_set_prgname(description.settings.identifier.c_str());
    g_set_application_name(description.settings.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return common::make_error("cannot open the display for the window");
    auto shell = std::make_unique<GtkShell>(std::move(description), std::move(hooks));
    auto started = shell->start();
    if (!started) return common::make_error(started.error());
    return shell->run();
}

}  // namespace nimbra::shell
