#include "server/content.h"

#include "common/file.h"
#include "common/path_text.h"
#include "common/text.h"

namespace pylk {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

SharedBytes render_index(std::string_view title) {
    const std::string escaped = escape_html(title);
    const std::string_view marker = "{{title}}";
    std::string_view page = assets::index_template();
    std::vector<std::uint8_t> out;
    out.reserve(page.size() + 3 * escaped.size());
    for (;;) {
        auto at = page.find(marker);
        auto part = page.substr(0, at);
        out.insert(out.end(), part.begin(), part.end());
        if (at == std::string_view::npos) break;
        out.insert(out.end(), escaped.begin(), escaped.end());
        page.remove_prefix(at + marker.size());
    }
    return make_shared_bytes(std::move(out));
}

common::Result<Favicon> load_favicon(const std::optional<std::string>& path) {
    if (!path) {
        auto icon = assets::favicon_ico();
        return Favicon{make_shared_bytes({icon.begin(), icon.end()}), "image/x-icon"};
    }
    // The extension of the last component (as the system separates them: on Windows the
    // backslash too): after its last "."; none for "..", for a name without "." and for a
    // name whose only "." is its first character.
    const std::filesystem::path file = common::path_from_utf8(*path);
    const std::string name = common::path_to_utf8(file.filename());
    std::string_view last = name;
    std::optional<std::string> ext;
    auto dot = last.rfind('.');
    if (last != ".." && dot != std::string_view::npos && dot != 0) {
        std::string_view e = last.substr(dot + 1);
        if (common::is_valid_utf8(e)) ext = common::to_lower_ascii(e);
    }
    std::string content_type;
    if (ext == "ico") content_type = "image/x-icon";
    else if (ext == "png") content_type = "image/png";
    else if (ext == "gif") content_type = "image/gif";
    else if (ext == "webp") content_type = "image/webp";
    else if (ext == "svg") content_type = "image/svg+xml";
    else return common::make_error("\n--favicon " + *path + ": expected an .ico, .png, .gif, .webp or .svg file");

    auto bytes = common::read_whole_file(file);
    if (!bytes) return common::make_error("\n--favicon " + *path + ": " + bytes.error());
    return Favicon{make_shared_bytes(std::move(bytes.value())), std::move(content_type)};
}

}  // namespace pylk
