#include "server/query.h"

#include <gtest/gtest.h>

TEST(Query, FormDecoding) {
    struct Case {
        std::string query, name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"token=abc", "token", "abc"},
        {"a=1&&token=x+y&b", "token", "x y"},
        {"token=first&token=last", "token", "last"},
        {"token", "token", ""},
        {"t%6Fken=%41%42", "token", "AB"},
        {"token=a%2", "token", "a%2"},           // incomplete escape kept
        {"token=%FF", "token", "\xEF\xBF\xBD"},  // invalid UTF-8 replaced
        {"token=a=b", "token", "a=b"},           // split at the first "="
        {"other=1", "token", std::nullopt},
        {"", "token", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pylk::http::query_param(c.query, c.name), c.value) << c.query;
}
