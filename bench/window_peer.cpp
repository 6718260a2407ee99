// The bare WebKitGTK program the window benchmark holds Nimbra-Support against: one window
// of the same size, one web view, a one-line page, and a message handler that answers each
// message with the message itself. WebKitWebDriver may drive it like the real window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

namespace {

WebKitWebView* view = nullptr;

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "window-peer");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* driver = std::getenv("NIMBRA_WEBDRIVER");
    bool automation = driver && std::string_view(driver) == "1";

    WebKitWebContext* context = webkit_web_context_new();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "is-controlled-by-automation", gboolean(automation), nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "window peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, "<p>Nimbra Support</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
