// Test doubles of the input seam: an injector that records what it is given (and
// can be told to insert fewer records), and a keyboard layout model with Windows'
// answers for a US and a German layout.
#pragma once

#include "platform/input.h"
#include "platform/virtual_keys.h"

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace pylk::input::testing {

using Batch = std::vector<platform::InputRecord>;

class RecordingInjector : public platform::InputInjector {
public:
    std::size_t send(std::span<const platform::InputRecord> records) override {
        std::size_t take = records.size();
        if (!inserted_counts.empty()) {
            take = std::min(take, inserted_counts.front());
            inserted_counts.pop_front();
        }
        attempts.emplace_back(records.begin(), records.end());
        if (take > 0) sent.emplace_back(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take));
        return take;
    }
    platform::ScreenRect virtual_screen() override { return screen; }
    void switch_to_input_desktop() override { ++switches; }
    void idle() override { ++idles; }

    // All records inserted, in order, batches flattened.
    std::vector<platform::InputRecord> records() const {
        std::vector<platform::InputRecord> all;
        for (const auto& b : sent) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    void clear() {
        attempts.clear();
        sent.clear();
    }

    platform::ScreenRect screen{0, 0, 1920, 1080};
    std::deque<std::size_t> inserted_counts;  // per call, how many to insert; empty: all
    std::vector<Batch> attempts;              // every call, as given
    std::vector<Batch> sent;                  // what each successful call inserted
    int switches = 0;
    std::atomic<int> idles{0};  // read by a test while the thread runs
};

// One key of a layout model: what it types without and with Shift and with AltGr,
// and whether Caps Lock acts like Shift on it.
struct ModelKey {
    std::uint16_t vk;
    std::uint16_t scan;
    char16_t plain = 0, shifted = 0, altgr = 0;
    bool caps = false;
};

class LayoutModel : public platform::KeyboardLayout {
public:
    static constexpr platform::LayoutId us = 0x0409, de = 0x0407;

    LayoutModel();

    platform::LayoutId foreground_layout() override { return current; }
    std::uint16_t key_for_char(char16_t ch, platform::LayoutId layout) override;
    std::uint16_t scan_code(std::uint16_t vk, platform::LayoutId layout) override;
    std::u16string typed_with_caps_lock(std::uint16_t vk, bool shift, platform::LayoutId layout) override;
    bool caps_lock_on() override { return caps_lock; }

    platform::LayoutId current = us;
    bool caps_lock = false;
    // What typed_with_caps_lock answers for (vk, shift) instead of the model.
    std::map<std::pair<std::uint16_t, bool>, std::u16string> caps_overrides;

private:
    const ModelKey* find(std::uint16_t vk, platform::LayoutId layout) const;
    std::map<platform::LayoutId, std::vector<ModelKey>> layouts_;
    std::map<std::uint16_t, std::uint16_t> fixed_scans_;
};

inline platform::KeyRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags = 0) {
    return {vk, scan, flags};
}
inline platform::KeyRecord key_up(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags = 0) {
    return {vk, scan, flags | platform::key_flag::key_up};
}

}  // namespace pylk::input::testing
