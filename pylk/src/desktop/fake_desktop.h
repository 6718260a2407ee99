// Fakes of the cursor and clipboard seams for the portable tests: a cursor whose
// state and pictures the test sets, and a clipboard that behaves like the Windows one
// (one opener at a time, a sequence number moved by every write).
#pragma once

#include "platform/clipboard.h"
#include "platform/cursor.h"

#include <atomic>
#include <map>
#include <mutex>

namespace pylk::desktop::testing {

struct FakeCursorData {
    std::optional<platform::CursorState> state;
    std::map<std::uint64_t, platform::CursorIcon> icons;  // a missing handle fails to read
    std::atomic<int> icon_reads{0};
    std::atomic<int> state_reads{0};
};

class FakeCursorSource : public platform::CursorSource {
public:
    explicit FakeCursorSource(std::shared_ptr<FakeCursorData> data) : data_(std::move(data)) {}
    std::optional<platform::CursorState> current() override {
        ++data_->state_reads;
        return data_->state;
    }
    std::optional<platform::CursorIcon> icon(std::uint64_t handle) override {
        ++data_->icon_reads;
        auto it = data_->icons.find(handle);
        if (it == data_->icons.end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<FakeCursorData> data_;
};

class FakeClipboard : public platform::Clipboard {
public:
    std::uint32_t sequence_number() override {
        std::lock_guard lock(mutex_);
        return seq_;
    }
    bool open() override {
        std::lock_guard lock(mutex_);
        if (busy_ || open_) return false;
        open_ = true;
        ++opens_;
        return true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool has(platform::ClipFormat f) override {
        std::lock_guard lock(mutex_);
        return formats_.count(f) != 0;
    }
    std::optional<std::vector<std::uint8_t>> get(platform::ClipFormat f) override {
        std::lock_guard lock(mutex_);
        auto it = formats_.find(f);
        if (it == formats_.end() || fail_reads_) return std::nullopt;
        return it->second;
    }
    bool empty() override {
        std::lock_guard lock(mutex_);
        formats_.clear();
        ++seq_;
        return true;
    }
    bool set(platform::ClipFormat f, std::vector<std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        formats_[f] = std::move(bytes);
        ++seq_;
        return true;
    }

    // What another program does: replaces the contents in one change.
    void put(std::map<platform::ClipFormat, std::vector<std::uint8_t>> formats) {
        std::lock_guard lock(mutex_);
        formats_ = std::move(formats);
        ++seq_;
    }
    std::map<platform::ClipFormat, std::vector<std::uint8_t>> contents() {
        std::lock_guard lock(mutex_);
        return formats_;
    }
    void set_busy(bool busy) {
        std::lock_guard lock(mutex_);
        busy_ = busy;
    }
    void set_fail_reads(bool fail) {
        std::lock_guard lock(mutex_);
        fail_reads_ = fail;
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    int opens() {
        std::lock_guard lock(mutex_);
        return opens_;
    }

private:
    std::mutex mutex_;
    std::uint32_t seq_ = 7;
    bool open_ = false, busy_ = false, fail_reads_ = false;
    int opens_ = 0;
    std::map<platform::ClipFormat, std::vector<std::uint8_t>> formats_;
};

}  // namespace pylk::desktop::testing
