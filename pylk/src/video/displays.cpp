#include "video/displays.h"

#include "common/log.h"

#include <algorithm>
#include <fmt/format.h>

namespace pylk {
namespace {

constexpr std::uint64_t max_listed_area = 4'096'000;

std::uint64_t area(std::uint32_t width, std::uint32_t height) { return static_cast<std::uint64_t>(width) * height; }

}  // namespace

std::optional<std::uint64_t> parse_display_index(std::string_view text) {
    while (!text.empty() && text.front() == ':') text.remove_prefix(1);
    return parse_unsigned(text, 64);
}

std::vector<platform::DisplayOutput> Displays::enumerate_outputs() {
    std::vector<platform::DisplayOutput> outputs = system_.enumerate_outputs();
    std::erase_if(outputs, [](const platform::DisplayOutput& o) { return !o.attached; });
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const platform::DisplayOutput& a, const platform::DisplayOutput& b) {
                         if (a.primary != b.primary) return a.primary;
                         if (a.top != b.top) return a.top < b.top;
                         return a.left < b.left;
                     });
    return outputs;
}

void Displays::init(const Options& options) {
    if (!system_.make_dpi_aware())
        common::log::get("pylk::win")->warn("could not make pylk DPI aware; a scaled display may stream blurry");
    auto log = common::log::get("pylk::win");
    std::vector<platform::DisplayOutput> outputs = enumerate_outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& o = outputs[i];
        log->info("display {}: {} {}x{} at ({}, {}){}", i, o.device_name, o.width(), o.height(), o.left, o.top,
                  i == 0 ? " (primary)" : "");
    }
    if (auto text = options.get("display")) {
        if (auto index = parse_display_index(*text)) {
            if (*index < outputs.size()) {
                *selected_.lock() = static_cast<std::uint32_t>(*index);
            } else {
                log->warn("no display {}; using the primary display", *index);
            }
        }
    }
}

std::optional<platform::DisplayOutput> Displays::open_selected_output() {
    const std::uint32_t index = selected_.copy();
    std::vector<platform::DisplayOutput> outputs = enumerate_outputs();
    if (index >= outputs.size()) return std::nullopt;
    return std::move(outputs[index]);
}

double Displays::display_scale() {
    auto output = open_selected_output();
    if (!output) return 1.0;
    auto dpi = system_.effective_dpi(*output);
    return dpi ? *dpi / 96.0 : 1.0;
}

std::vector<platform::DisplayMode> usable_modes(const std::vector<platform::DisplayMode>& modes,
                                                const platform::DisplayMode& current) {
    std::vector<platform::DisplayMode> taken;
    for (const auto& m : modes) {
        const bool is_current = m.width == current.width && m.height == current.height;
        if (m.bits_per_pixel != current.bits_per_pixel || m.frequency != current.frequency) continue;
        if (m.width < 640 || m.height < 480 || m.width % 2 != 0 || m.height % 2 != 0) continue;
        if (area(m.width, m.height) > max_listed_area && !is_current) continue;
        const bool seen = std::any_of(taken.begin(), taken.end(), [&](const platform::DisplayMode& t) {
            return t.width == m.width && t.height == m.height;
        });
        if (!seen) taken.push_back(m);
    }
    std::stable_sort(taken.begin(), taken.end(), [](const platform::DisplayMode& a, const platform::DisplayMode& b) {
        return area(a.width, a.height) < area(b.width, b.height);
    });
    return taken;
}

common::Result<DisplayModes> Displays::list_display_modes() {
    auto output = open_selected_output();
    if (!output) return common::make_error("no display");
    const std::string device = output->device_name;
    auto current = system_.current_mode(device);
    if (!current) return common::make_error("no current display mode");
    std::vector<platform::DisplayMode> modes = usable_modes(system_.modes(device), *current);
    if (modes.size() < 2) return common::make_error("the display offers no other modes");

    std::vector<Size> sizes;
    std::string listed;
    for (const auto& m : modes) {
        sizes.push_back({m.width, m.height});
        listed += fmt::format("{}{}x{}", listed.empty() ? "" : ", ", m.width, m.height);
    }
    *mode_sizes_.lock() = sizes;
    common::log::get("pylk::win::screen")->info("display modes: {}", listed);

    DisplayModes result;
    result.device_name = device;
    result.largest = sizes.back();
    result.current = {current->width, current->height};
    result.modes = std::move(modes);
    return result;
}

Size Displays::fit_display_mode(std::uint32_t width, std::uint32_t height, std::uint32_t fallback_width,
                                std::uint32_t fallback_height) {
    auto sizes = mode_sizes_.lock();
    if (sizes->empty()) return {fallback_width, fallback_height};
    std::optional<Size> best;
    for (const Size& s : *sizes) {
        // ">=" lets a later size of the same area win.
        if (s.width <= width && s.height <= height &&
            (!best || area(s.width, s.height) >= area(best->width, best->height)))
            best = s;
    }
    if (best) return *best;
    Size smallest = sizes->front();
    for (const Size& s : *sizes)
        if (area(s.width, s.height) < area(smallest.width, smallest.height)) smallest = s;
    return smallest;
}

Displays& process_displays() {
    static Displays displays(platform::display_system());
    return displays;
}

// The entry points start-up calls.

void init_displays(const Options& options) { process_displays().init(options); }

double display_scale() { return process_displays().display_scale(); }

common::Result<DisplayModes> list_display_modes(const std::optional<std::string>&) {
    return process_displays().list_display_modes();
}

Size fit_display_mode(std::uint32_t width, std::uint32_t height, std::uint32_t fallback_width,
                      std::uint32_t fallback_height) {
    return process_displays().fit_display_mode(width, height, fallback_width, fallback_height);
}

}  // namespace pylk
