#include "test_control.h"

#include "tunnel/control_json.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <string>

namespace nimbra::relay {
namespace {

namespace http = boost::beast::http;

HttpResponse answer(const HttpRequest& request, http::status status, std::string text) {
    HttpResponse out{status, request.version()};
    out.set(http::field::content_type, "text/plain");
    out.body() = std::move(text) + "\n";
    out.prepare_payload();
    return out;
}

}  // namespace

std::optional<HttpResponse> answer_test_control(Relay& relay, const HttpRequest& request) {
    const std::string_view target = request.target();
    if (!target.starts_with(test_control_prefix)) return std::nullopt;
    const std::string code(target.substr(test_control_prefix.size()));
    if (request.method() != http::verb::post) {
        auto refused = answer(request, http::status::method_not_allowed, "POST a control message");
        refused.set(http::field::allow, "POST");
        return refused;
    }
    auto message = tunnel::read_control_msg(request.body());
    if (!message) return answer(request, http::status::bad_request, "not a control message: " + message.error());
    std::uint64_t connection = 0;
    for (const auto& session : relay.sessions())
        if (!code.empty() && session.session_code == code && !session.closed) connection = session.connection;
    if (connection == 0) return answer(request, http::status::not_found, "no PC serves session " + code);
    if (!relay.send_control(connection, *message))
        return answer(request, http::status::service_unavailable, "the PC's connection refused the message");
    return answer(request, http::status::ok, "sent " + tunnel::fmt_control_msg(*message));
}

}  // namespace nimbra::relay
