#include "manifest/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace nimbra::manifest {

AssetTable::AssetTable(std::span<const EmbeddedAsset> files, std::vector<PolicyHash> global_hashes,
                       std::vector<PageHashes> pages)
    : files_(files), global_hashes_(std::move(global_hashes)), pages_(std::move(pages)) {
    std::sort(pages_.begin(), pages_.end(), [](const PageHashes& a, const PageHashes& b) { return a.page < b.page; });
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedAsset& a, std::string_view key) { return a.key < key; });
    if (it == files_.end() || it->key != path) return std::nullopt;
    return brotli_decompress(it->data);
}

std::vector<std::pair<std::string_view, std::string_view>> AssetTable::list() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(files_.size());
    for (const auto& f : files_) out.emplace_back(f.key, f.data);
    return out;
}

std::vector<PolicyHash> AssetTable::page_hashes(std::string_view path) const {
    std::vector<PolicyHash> out = global_hashes_;
    auto it = std::lower_bound(pages_.begin(), pages_.end(), path,
                               [](const PageHashes& p, std::string_view key) { return p.page < key; });
    if (it != pages_.end() && it->page == path) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    BrotliDecoderResult result;
    do {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Anything but a finished stream with nothing left over is damage: no partial file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%xx" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (const auto& t : types) {
        if (path.ends_with(t.ext)) return t.type;
    }
    return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view csp, const std::vector<PolicyHash>& hashes) {
    std::string out(csp);
    for (auto [kind, directive] : {std::pair{PolicyHash::Kind::script, std::string_view("script-src")},
                                   std::pair{PolicyHash::Kind::style, std::string_view("style-src")}}) {
        std::string extra;
        for (const auto& h : hashes) {
            if (h.kind == kind) extra += " " + h.source;
        }
        if (extra.empty()) continue;
        auto at = out.find(directive);
        if (at == std::string::npos) {
            out += "; " + std::string(directive) + extra;
        } else {
            auto end = out.find(';', at);
            out.insert(end == std::string::npos ? out.size() : end, extra);
        }
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                       std::string_view csp) {
    std::string_view trimmed = request_path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    while (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        auto body = assets.get(key);
        if (!body) continue;
        return ServedAsset{key, std::move(*body), std::string(content_type_for(key)),
                           policy_with_hashes(csp, assets.page_hashes(key))};
    }
    return std::nullopt;
}

}  // namespace nimbra::manifest
