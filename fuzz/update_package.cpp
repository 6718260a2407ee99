// Update packages: any bytes as a ZIP package are unpacked into their folder and nowhere
// else. The package and its extraction folder sit three levels below a private folder;
// after each run that whole tree must hold nothing but the two, and nothing below the
// extraction folder may be a link.
#include "updater/package.h"

#include "common/random.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;

struct Stage {
    fs::path root;
    fs::path level;  // root/a/b
    Stage() {
        root = fs::temp_directory_path() / ("nimbra-fuzz-" + common::random_hex(8));
        if (!fs::create_directory(root)) std::abort();  // a fresh name, never one found there
        level = root / "a" / "b";
        fs::create_directories(level);
    }
    ~Stage() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

bool under(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Stage stage;
    const fs::path package = stage.level / "package.zip";
    const fs::path out = stage.level / "out";
    {
        std::ofstream file(package, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(out);

    auto result = nimbra::updater::extract_update_package(package, out);
    if (result && *result != out && result->parent_path() != out) std::abort();

    for (auto it = fs::recursive_directory_iterator(stage.root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == stage.root / "a" || p == stage.level || p == package || p == out) continue;
        if (!under(p, out) || it->is_symlink()) std::abort();
    }
    fs::remove_all(out);
    return 0;
}
