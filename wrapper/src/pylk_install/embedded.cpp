#include "pylk_install/embedded.h"
#include "pylk_install/pylk_install.h"

#include <cstring>

namespace nimbra::pylk_install {

EmbeddedServer embedded_server() {
    std::uint64_t size = 0;
    std::memcpy(&size, nimbra_embedded_pylk, sizeof size);
    return {std::span<const std::uint8_t>(nimbra_embedded_pylk + sizeof size, size),
            std::string_view(nimbra_embedded_pylk_sha256, std::strlen(nimbra_embedded_pylk_sha256))};
}

std::optional<std::filesystem::path> install_pylk_binary() {
    InstallFiles files;
    return install_pylk_binary(embedded_server(), bin_folder(), files);
}

}  // namespace nimbra::pylk_install
