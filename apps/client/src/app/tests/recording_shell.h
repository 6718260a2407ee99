// A shell that records what the application asks of it, and calls of the page answered
// into a record that a test can wait for.
#pragma once

#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::app::test {

class RecordingShell final : public shell::Shell {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        held_at_emits_.push_back(held_.size());
        changed_.notify_all();
    }
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
        changed_.notify_all();
    }
    void show_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        shown_.emplace_back(label);
    }
    void set_tray_tooltip(std::string tooltip) override {
        std::lock_guard lock(mutex_);
        tooltips_.push_back(std::move(tooltip));
    }
    // Runs the task at once, or queues it while the main thread is held.
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            ++posts_;
            if (holding_) {
                held_.push_back(std::move(task));
                return;
            }
        }
        task();
    }
    common::Result<void> create_tray(const shell::TraySpec& spec) override {
        std::lock_guard lock(mutex_);
        trays_.push_back(spec);
        if (tray_failure_) return common::make_error(*tray_failure_);
        return {};
    }

    void fail_trays(std::string text) { tray_failure_ = std::move(text); }

    // A busy main thread: posted tasks wait until run_held() or release().
    void hold_posts() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Runs the tasks held so far, in order (outside the lock); how many ran.
    std::size_t run_held() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(held_);
        }
        for (auto& task : tasks) task();
        return tasks.size();
    }
    // Runs the held tasks and posts at once from now on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        run_held();
    }
    // For each event recorded, how many posted tasks were still held when it came.
    std::vector<std::size_t> held_at_emits() {
        std::lock_guard lock(mutex_);
        return held_at_emits_;
    }
    // Tasks posted so far, run or held.
    std::size_t posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Forgets the events and exits recorded so far.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        held_at_emits_.clear();
        exits_.clear();
    }

    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> tooltips() {
        std::lock_guard lock(mutex_);
        return tooltips_;
    }
    std::vector<int> exits() {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<shell::TraySpec> trays() {
        std::lock_guard lock(mutex_);
        return trays_;
    }
    // Waits (up to a minute) until `count` exits were asked for.
    bool wait_for_exits(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return exits_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<int> exits_;
    std::vector<std::string> shown_;
    std::vector<std::string> tooltips_;
    std::vector<shell::TraySpec> trays_;
    std::optional<std::string> tray_failure_;
    bool holding_ = false;
    std::size_t posts_ = 0;
    std::vector<std::function<void()>> held_;
    std::vector<std::size_t> held_at_emits_;
};

// The answer of one call, once it came.
class Answer {
public:
    shell::Responder responder() {
        return shell::Responder([this](bool ok, nlohmann::json value) {
            std::lock_guard lock(mutex_);
            result_ = std::make_pair(ok, std::move(value));
            ++answers_;
            done_.notify_all();
        });
    }
    // (ok, value); fails the wait after a minute.
    std::optional<std::pair<bool, nlohmann::json>> wait() {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::seconds(60), [&] { return result_.has_value(); })) return std::nullopt;
        return result_;
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<std::pair<bool, nlohmann::json>> result_;
    int answers_ = 0;
};

inline shell::Invocation invocation(std::string name, nlohmann::json args, Answer& answer) {
    shell::Invocation call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.window_label = "main";
    call.webview_label = "main";
    call.page_url = "app://localhost/index.html";
    call.local_page = true;
    call.responder = answer.responder();
    return call;
}

}  // namespace nimbra::app::test
