// The built-in content: the page, the client scripts, the font and the icon, all
// part of the program image.
#pragma once

#include "common/result.h"
#include "hub/out_queue.h"

#include <optional>
#include <string>
#include <string_view>

namespace pylk {

struct Favicon {
    SharedBytes bytes;
    std::string content_type;
};

namespace assets {
// Each is the file's bytes as embedded at build time.
std::string_view index_template();
std::string_view client_js();
std::string_view worker_js();
std::string_view audio_js();
std::string_view mic_js();
std::string_view inter_woff2();
std::string_view favicon_ico();
}  // namespace assets

// The page with every "{{title}}" replaced by the escaped title.
SharedBytes render_index(std::string_view title);

// The --favicon file (by its extension: ico, png, gif, webp, svg), or the built-in icon.
common::Result<Favicon> load_favicon(const std::optional<std::string>& path);

// Escapes & < > " ' for HTML text and attribute values.
std::string escape_html(std::string_view text);

}  // namespace pylk
