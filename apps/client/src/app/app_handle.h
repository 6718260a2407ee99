// The running shell as the application's tasks see it: calls from any thread reach the
// shell while it runs and are dropped once its run loop has ended, so a task that finishes
// late never touches a shell that is gone.
#pragma once

#include "shell/shell.h"

#include <atomic>
#include <shared_mutex>
#include <thread>

namespace nimbra::app {

class AppHandle final : public shell::Shell {
public:
    // On the UI thread, when the shell is up (its setup hook).
    void attach(shell::Shell& shell);
    // On the UI thread, when the run loop ends: waits for calls under way elsewhere.
    void detach();

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void request_exit(int code) override;
    void show_window(std::string_view label) override;
    void set_tray_tooltip(std::string tooltip) override;
    void post(std::function<void()> task) override;
    common::Result<void> create_tray(const shell::TraySpec& spec) override;

private:
    template <class F>
    void with_shell(F&& call);

    std::shared_mutex mutex_;  // held shared by calls from other threads, exclusively by detach
    shell::Shell* shell_ = nullptr;
    std::atomic<std::thread::id> ui_thread_{};
};

}  // namespace nimbra::app
