#include "support/build_file.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace test_support {

const char* build_file(const char* relative) {
    // Paths use '/' on both systems here, as CMake writes them (wine takes them too).
    std::string path = PYLK_TEST_BUILD_ROOT;
    std::string_view rest = relative;
    while (rest.starts_with("../")) {
        path.erase(path.rfind('/'));
        rest.remove_prefix(3);
    }
    path += '/';
    path += rest;

    static std::mutex mutex;
    static std::set<std::string> paths;  // a set's nodes never move: their text stays put
    std::lock_guard lock(mutex);
    return paths.insert(std::move(path)).first->c_str();
}

}  // namespace test_support
