#include "http/router.h"

#include "../../../tests/support/sync.h"

#include <gtest/gtest.h>

namespace {

using pylk::http::Request;
using pylk::http::Response;

pylk::http::Handler answer(std::string body) {
    return [body](Request&) -> boost::asio::awaitable<Response> {
        co_return pylk::http::text_response(200, "text/plain", body);
    };
}

Response call(const pylk::http::Router& router, std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return test_support::run_sync(router.dispatch(r));
}

TEST(Router, MethodsPathsAndTheirRefusals) {
    pylk::http::Router router;
    router.route("GET", "/", answer("page")).route("POST", "/record/start", answer("started"));
    router.route("PUT", "/files/upload", answer("up"));

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;  // nullptr: no allow header
    };
    const Case cases[] = {
        {"GET", "/", 200, nullptr},
        {"GET", "/?token=x", 200, nullptr},
        {"HEAD", "/", 200, nullptr},
        {"POST", "/", 405, "GET,HEAD"},
        {"GET", "/record/start", 405, "POST"},
        {"HEAD", "/record/start", 405, "POST"},
        {"GET", "/files/upload", 405, "PUT"},
        {"GET", "/nothing", 404, nullptr},
        {"GET", "/record/start/", 404, nullptr},  // exact paths only
        {"GET", "/Record/start", 404, nullptr},
    };
    for (const auto& c : cases) {
        auto res = call(router, c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        auto allow = res.headers.find(boost::beast::http::field::allow);
        if (c.allow) {
            ASSERT_NE(allow, res.headers.end()) << c.target;
            EXPECT_EQ(allow->value(), c.allow);
        } else {
            EXPECT_EQ(allow, res.headers.end());
        }
        if (c.status != 200) {
            EXPECT_EQ(res.body_size(), 0u);
        }
    }
}

TEST(Router, MergeRefusesDuplicatePaths) {
    pylk::http::Router a, b;
    a.route("GET", "/x", answer("a"));
    b.route("GET", "/x", answer("b"));
    EXPECT_THROW(a.merge(b), std::logic_error);
}

}  // namespace
