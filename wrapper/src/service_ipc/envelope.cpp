#include "service_ipc/envelope.h"

#include "common/json.h"
#include "common/json_record.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace nimbra::service_ipc {

namespace json = common::json;

namespace {

Result<void> read_port(const json::Value& v, std::uint16_t& out) {
    std::uint64_t n = 0;
    if (auto r = json::read_value(v, n); !r) return json::invalid_type(v, "u16");
    if (n > std::numeric_limits<std::uint16_t>::max()) return json::invalid_value(v, "u16");
    out = static_cast<std::uint16_t>(n);
    return {};
}

common::Error positioned(std::string_view text, std::size_t offset, const std::string& message) {
    return common::make_error(message + json::at_position(text, offset));
}

Result<void> check_trailing(std::string_view text, std::size_t end) {
    const std::size_t rest = json::skip_blanks(text, end);
    if (rest < text.size()) return positioned(text, rest + 1, "trailing characters");
    return {};
}

}  // namespace

std::string write_endpoint_info(const IpcEndpointInfo& info) {
    std::string out;
    json::Writer(out).begin_object().member("port", info.port).member("token", info.token).end_object();
    return out;
}

std::string write_ipc_request(std::string_view token, const IpcCommand& command) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("token", token).key("command");
    std::string inner;
    write_ipc_command(command, inner);
    w.raw(inner).end_object();
    out += '\n';
    return out;
}

Result<IpcEndpointInfo> read_endpoint_info(std::string_view text) {
    auto value = json::parse_at(text, 0);
    if (!value) return value.error_value();
    IpcEndpointInfo info;
    json::Record r("IpcEndpointInfo");
    r.field("port", info.port, read_port, json::required).field("token", info.token, json::required);
    if (auto read = r.read(*value); !read) return positioned(text, value->end, read.error());
    if (auto trailing = check_trailing(text, value->end); !trailing) return common::make_error(trailing.error());
    return info;
}

Result<IpcRequestEnvelope> read_ipc_request(std::string_view text) {
    auto value = json::parse_at(text, 0);
    if (!value) return value.error_value();
    const json::Value& v = *value;
    std::optional<std::string> token;
    std::optional<IpcCommand> command;

    auto take_token = [&](const json::Value& t) -> Result<void> {
        if (!t.is_string()) return positioned(text, t.end, json::invalid_type(t, "a string").message);
        token = t.text;
        return {};
    };
    auto take_command = [&](const json::Value& c) -> Result<void> {
        auto read = read_ipc_command(text, c);
        if (auto* fault = std::get_if<ReadFault>(&read)) {
            // Faults of the command's fields are found after its scan: they are placed just
            // behind the command's value.
            if (fault->positioned) return common::make_error(fault->message);
            return positioned(text, c.end, fault->message);
        }
        command = std::move(std::get<IpcCommand>(read));
        return {};
    };

    if (v.is_object()) {
        for (const json::Member& m : v.members) {
            const bool is_token = m.key == "token";
            if (!is_token && m.key != "command") continue;
            if (is_token ? token.has_value() : command.has_value()) {
                return positioned(text, key_end(text, m.value.begin), json::duplicate_field(m.key).message);
            }
            auto taken = is_token ? take_token(m.value) : take_command(m.value);
            if (!taken) return common::make_error(taken.error());
        }
        if (!token) return positioned(text, v.end, json::missing_field("token").message);
        if (!command) return positioned(text, v.end, json::missing_field("command").message);
    } else if (v.is_array()) {
        if (v.items.size() < 2)
            return positioned(
                text, v.end, json::invalid_length(v.items.size(), "struct IpcRequestEnvelope with 2 elements").message);
        if (auto t = take_token(v.items[0]); !t) return common::make_error(t.error());
        if (auto c = take_command(v.items[1]); !c) return common::make_error(c.error());
        if (v.items.size() > 2)
            return positioned(text, v.end, json::invalid_length(v.items.size(), "2 elements in sequence").message);
    } else {
        return positioned(text, v.end, json::invalid_type(v, "struct IpcRequestEnvelope").message);
    }
    if (auto trailing = check_trailing(text, v.end); !trailing) return common::make_error(trailing.error());
    return IpcRequestEnvelope{std::move(*token), std::move(*command)};
}

bool token_matches(std::string_view received, std::string_view expected) {
    if (received.size() != expected.size()) return false;
    // CRYPTO_memcmp touches every byte whatever it finds, and the compiler cannot shorten it.
    return CRYPTO_memcmp(received.data(), expected.data(), received.size()) == 0;
}

}  // namespace nimbra::service_ipc
