// A changed rectangle of the streamed picture: what capture reports, what the frame
// loop marks and what the change tracker stamps.
#pragma once

#include "platform/pixel_rect.h"

namespace pylk {

using DirtyRect = platform::PixelRect;

}  // namespace pylk
