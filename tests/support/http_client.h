// A small blocking HTTP/1.1 client for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace test_support {

struct HttpReply {
    unsigned status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// One request on a new connection to 127.0.0.1:port. Throws on connection errors.
HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

// True when something answers /healthz on the port (used to wait for start-up).
bool wait_healthy(unsigned short port, int timeout_ms = 10000);

}  // namespace test_support
