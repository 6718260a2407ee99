// Whether the window steers the service's worker (control mode) rather than a session of its
// own, and which stretch of that mode holds. Every switch, on or off, begins a new stretch,
// so a command that took the mode when it started can tell afterwards whether that mode
// still holds, also when it has ended and begun again meanwhile.
//
//   const ControlMode::Taken mode = runtime.control_mode->take();
//   if (mode.on) { ... the worker's answer ...; if (runtime.control_mode->holds(mode)) keep(answer); }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace nimbra::app {

class ControlMode {
public:
    struct Taken {
        bool on = false;
        std::uint64_t stretch = 0;
    };

    explicit ControlMode(bool on = false) : switches_(on ? 1 : 0) {}

    bool load() const { return switches_.load() % 2 == 1; }
    // Switches the mode; the value it had before.
    bool exchange(bool on) {
        std::uint64_t current = switches_.load();
        while ((current % 2 == 1) != on && !switches_.compare_exchange_weak(current, current + 1)) {}
        return current % 2 == 1;
    }
    void store(bool on) { exchange(on); }

    Taken take() const {
        const std::uint64_t current = switches_.load();
        return Taken{current % 2 == 1, current};
    }
    // Whether the mode taken is still the one that holds: not switched since.
    bool holds(const Taken& taken) const { return switches_.load() == taken.stretch; }

private:
    std::atomic<std::uint64_t> switches_;  // how often the mode was switched on or off; odd while on
};

using ControlModeFlag = std::shared_ptr<ControlMode>;

}  // namespace nimbra::app
