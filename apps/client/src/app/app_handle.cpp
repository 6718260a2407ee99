#include "app/app_handle.h"

#include <mutex>

namespace nimbra::app {

void AppHandle::attach(shell::Shell& shell) {
    std::unique_lock lock(mutex_);
    shell_ = &shell;
    ui_thread_ = std::this_thread::get_id();
}

void AppHandle::detach() {
    std::unique_lock lock(mutex_);
    shell_ = nullptr;
}

template <class F>
void AppHandle::with_shell(F&& call) {
    // The UI thread is the one that ends the shell, so its own calls need no lock (and may
    // end in detach, as an exit request does when the shell handles it on the spot).
    if (std::this_thread::get_id() == ui_thread_.load()) {
        if (shell_) call(*shell_);
        return;
    }
    std::shared_lock lock(mutex_);
    if (shell_) call(*shell_);
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
    with_shell([&](shell::Shell& s) { s.emit(event, payload); });
}

void AppHandle::request_exit(int code) {
    with_shell([&](shell::Shell& s) { s.request_exit(code); });
}

void AppHandle::show_window(std::string_view label) {
    with_shell([&](shell::Shell& s) { s.show_window(label); });
}

void AppHandle::set_tray_tooltip(std::string tooltip) {
    with_shell([&](shell::Shell& s) { s.set_tray_tooltip(std::move(tooltip)); });
}

void AppHandle::post(std::function<void()> task) {
    with_shell([&](shell::Shell& s) { s.post(std::move(task)); });
}

common::Result<void> AppHandle::create_tray(const shell::TraySpec& spec) {
    common::Result<void> result = common::make_error("the window is gone");
    with_shell([&](shell::Shell& s) { result = s.create_tray(spec); });
    return result;
}

}  // namespace nimbra::app
