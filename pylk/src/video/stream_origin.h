// Where the streamed display lies on the desktop. Every capture pipeline start
// publishes it (after its first frame, or after waiting for one); the input thread
// copies it on every pointer move to place absolute moves on that display.
#pragma once

#include "common/guarded.h"

#include <cstdint>
#include <optional>

namespace pylk {

struct StreamRect {
    std::int32_t left = 0, top = 0;  // desktop coordinates of the top-left pixel
    std::uint32_t width = 0, height = 0;
    bool operator==(const StreamRect&) const = default;
};

class StreamOrigin {
public:
    void publish(StreamRect rect) { rect_.set(rect); }
    // Nothing until the first pipeline has started.
    std::optional<StreamRect> current() const { return rect_.copy(); }

private:
    // The four values change together: a reader never sees half of them.
    common::Guarded<std::optional<StreamRect>> rect_;
};

// The process's one record.
inline StreamOrigin& stream_origin() {
    static StreamOrigin origin;
    return origin;
}

}  // namespace pylk
