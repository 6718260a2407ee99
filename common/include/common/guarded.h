// A value with the small lock that guards it: the only way to the value is
// through a held lock, so "guarded by" is visible in the type.
#pragma once

#include <mutex>
#include <utility>

namespace common {

template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(std::mutex& m, T& v) : lock_(m), value_(v) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Locked lock() { return Locked(mutex_, value_); }

    // Runs `f` with the value while the lock is held; returns what `f` returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace common
