#include "tls/openssl.h"

#include <openssl/err.h>

namespace pylk::tls {

std::string openssl_error(std::string_view fallback) {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if (out.find(text) != std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out.empty() ? std::string(fallback) : out;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace pylk::tls
