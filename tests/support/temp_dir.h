// A fresh empty folder for one test, removed with everything in it at the end.
#pragma once

#include "common/path_text.h"
#include "common/random.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
public:
    TempDir() {
        // create_directory tells whether the folder is new: a name taken by chance (or by
        // someone else) is drawn again, never shared.
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto candidate = base / ("pylk-test-" + common::random_hex(6));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("could not make a temporary folder in " + base.string());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Names are UTF-8, on every system.
    std::filesystem::path operator/(const std::string& name) const { return path_ / common::path_from_utf8(name); }
    std::filesystem::path operator/(const char* name) const { return path_ / common::path_from_utf8(name); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
