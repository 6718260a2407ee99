// The page's files, carried inside the executable as Brotli streams and decompressed on
// each request, and the rule by which a request path from the web view finds its file.
//
//   AssetTable table = embedded_assets();
//   auto page = table.get("/index.html");                 // decompressed, or nothing
//   auto served = serve_asset(table, "/settings/", csp);  // falls back to "/index.html"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::manifest {

// One file: its path inside the page (always beginning with "/") and its compressed bytes.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view data;
};

struct PolicyHash {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string source;  // "'sha256-...'", ready for the policy
    bool operator==(const PolicyHash&) const = default;
};

// A page's own hashes for its inline scripts and styles.
struct PageHashes {
    std::string page;
    std::vector<PolicyHash> hashes;
};

// What the window shell asks of the page's files.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    // The file decompressed, or nothing (no such key, or data that does not decompress).
    virtual std::optional<std::string> get(std::string_view path) const = 0;
    // Every entry as stored (compressed), in table order.
    virtual std::vector<std::pair<std::string_view, std::string_view>> list() const = 0;
    // The hashes every page carries, then the page's own.
    virtual std::vector<PolicyHash> page_hashes(std::string_view path) const = 0;
    // Told once when the shell starts; the table needs nothing from it.
    virtual void on_startup() const {}
};

class AssetTable final : public AssetProvider {
public:
    // `files` must be sorted by key in byte order (the build tool writes them so).
    AssetTable(std::span<const EmbeddedAsset> files, std::vector<PolicyHash> global_hashes,
               std::vector<PageHashes> pages);

    std::optional<std::string> get(std::string_view path) const override;
    std::vector<std::pair<std::string_view, std::string_view>> list() const override;
    std::vector<PolicyHash> page_hashes(std::string_view path) const override;

private:
    std::span<const EmbeddedAsset> files_;
    std::vector<PolicyHash> global_hashes_;
    std::vector<PageHashes> pages_;  // sorted by page
};

// The table the build made from the page folder: every file, no global hashes (the shell's
// bridge is a user script, outside the page's policy), an empty hash list per HTML page.
AssetTable embedded_assets();

// Decompresses one complete Brotli stream; nothing when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// A file answered to the web view.
struct ServedAsset {
    std::string key;           // the table key that answered
    std::string body;          // decompressed
    std::string content_type;  // by the key's extension
    std::string csp;           // the policy with the page's hashes
};

// The serving rule: a trailing "/" is removed and the path percent-decoded; an empty path
// means "index.html"; the path is looked up with one leading "/", then with ".html"
// appended, then followed by "/index.html", and last "/index.html" itself. Nothing only
// when even that page is missing.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path,
                                       std::string_view csp);

// The content-security policy with hashes added to its script-src and style-src.
std::string policy_with_hashes(std::string_view csp, const std::vector<PolicyHash>& hashes);

// "text/html", "text/javascript", "text/css", ... by extension; "application/octet-stream" else.
std::string_view content_type_for(std::string_view path);

}  // namespace nimbra::manifest
