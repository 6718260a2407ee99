#include "protocol/forms.h"

#include <array>
#include <cstdint>

namespace nimbra::protocol {

const json::Words<QualityPreset> quality_preset_words{"QualityPreset", {"sharp", "balanced", "low_bandwidth"}};

void write_quality_preset(json::Writer& w, QualityPreset preset) { w.value(quality_preset_words.word(preset)); }

void write_display_info(json::Writer& w, const DisplayInfo& d) {
    w.begin_object()
        .member("id", d.id)
        .member("index", std::uint64_t(d.index))
        .member("name", d.name)
        .member("width", d.width)
        .member("height", d.height)
        .member("x", d.x)
        .member("y", d.y)
        .member("is_primary", d.is_primary)
        .end_object();
}

common::Result<QualityPreset> read_quality_preset(const json::Value& v) { return quality_preset_words(v); }

common::Result<DisplayInfo> read_display_info(const json::Value& v) {
    DisplayInfo d;
    std::uint64_t index = 0;
    json::Record r("DisplayInfo");
    r.field("id", d.id, json::required)
        .field("index", index, json::required)
        .field("name", d.name, json::required)
        .field("width", d.width, json::required)
        .field("height", d.height, json::required)
        .field("x", d.x, json::required)
        .field("y", d.y, json::required)
        .field("is_primary", d.is_primary, json::required);
    auto read = r.read(v);
    if (!read) return common::make_error(read.error());
    d.index = static_cast<std::size_t>(index);
    return d;
}

std::string_view fmt_quality_preset(QualityPreset preset) {
    static constexpr std::array<std::string_view, 3> names = {"Sharp", "Balanced", "LowBandwidth"};
    const auto k = static_cast<std::size_t>(preset);
    return k < names.size() ? names[k] : std::string_view();
}

std::string fmt_display_info(const DisplayInfo& d) {
    return "DisplayInfo { id: " + std::to_string(d.id) + ", index: " + std::to_string(d.index) +
           ", name: " + json::debug_quoted(d.name) + ", width: " + std::to_string(d.width) +
           ", height: " + std::to_string(d.height) + ", x: " + std::to_string(d.x) + ", y: " + std::to_string(d.y) +
           ", is_primary: " + (d.is_primary ? "true" : "false") + " }";
}

}  // namespace nimbra::protocol
