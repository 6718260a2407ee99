#include "record/record.h"

#include <nlohmann/json.hpp>

namespace pylk {

http::Response error_json_str(unsigned status, std::string_view message) {
    const nlohmann::json body = {{"error", message}};
    // A message with invalid UTF-8 (an encoder's text) still makes a valid reply.
    return http::text_response(status, "application/json",
                               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response error_json(std::string message) { return error_json_str(500, message); }

}  // namespace pylk
