// The small shared queue through which other threads reach the Windows shell's UI thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace nimbra::shell::win {

// The message that tells the queue's window to run what waits.
inline constexpr UINT run_posted_message = WM_APP + 1;

// What other threads hand to the UI thread. Every reply and event on its way holds it, so
// it outlives the shell: once the shell has closed it, what arrives is dropped and what
// waited is never run. Its tasks run only on the UI thread while the shell lives, so they
// may use the shell.
class UiQueue {
public:
    void push(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        // A dropped task is destroyed after the lock is gone (it is the parameter): it may
        // hold a responder whose end answers through this queue again.
        if (closed_) return;
        tasks_.push_back(std::move(task));
        if (target_) ::PostMessageW(target_, run_posted_message, 0, 0);
    }
    // The window whose messages run the tasks; what waited for it is announced now.
    void open(HWND target) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        target_ = target;
        if (!tasks_.empty()) ::PostMessageW(target_, run_posted_message, 0, 0);
    }
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        target_ = nullptr;
        dropped.swap(tasks_);
        // `dropped` goes after the lock (declared before it), for the same reason as in push.
    }
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (closed_ || tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    HWND target_ = nullptr;
    bool closed_ = false;
};

}  // namespace nimbra::shell::win
