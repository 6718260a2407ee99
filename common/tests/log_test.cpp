#include "common/log.h"

#include <gtest/gtest.h>

using spdlog::level::level_enum;

TEST(LogFilter, PicksTheLongestMatchingTarget) {
    auto d = common::log::parse_filter("warn,pylk::video=debug,pylk=error");
    struct Case {
        const char* target;
        level_enum level;
    };
    const Case cases[] = {
        {"pylk", spdlog::level::err},
        {"pylk::server", spdlog::level::err},
        {"pylk::video", spdlog::level::debug},
        {"pylk::video::x", spdlog::level::debug},
        {"pylk::videos", spdlog::level::err},  // not a child of pylk::video
        {"nimbra", spdlog::level::warn},
    };
    for (const auto& c : cases) EXPECT_EQ(common::log::level_for(d, c.target), c.level) << c.target;
}

TEST(LogFilter, DefaultsAndMalformedPieces) {
    EXPECT_EQ(common::log::level_for(common::log::parse_filter(""), "pylk"), spdlog::level::info);
    // Unknown levels and empty pieces are skipped; a later directive wins.
    auto d = common::log::parse_filter(",,pylk=loud,debug,  info ,pylk::tls=OFF");
    EXPECT_EQ(common::log::level_for(d, "pylk"), spdlog::level::info);
    EXPECT_EQ(common::log::level_for(d, "pylk::tls"), spdlog::level::off);
    // A bare target means every level for it.
    EXPECT_EQ(common::log::level_for(common::log::parse_filter("pylk::login"), "pylk::login"), spdlog::level::trace);
}

TEST(LogStyle, Words) {
    EXPECT_EQ(common::log::parse_style("never"), common::log::ColorStyle::never);
    EXPECT_EQ(common::log::parse_style("always"), common::log::ColorStyle::always);
    EXPECT_EQ(common::log::parse_style("Always"), common::log::ColorStyle::automatic);
    EXPECT_EQ(common::log::parse_style(""), common::log::ColorStyle::automatic);
}

TEST(Log, LoggersTakeTheirLevelFromTheFilter) {
    common::log::init("info,test::quiet=error", common::log::ColorStyle::never);
    EXPECT_FALSE(common::log::get("test::quiet")->should_log(spdlog::level::warn));
    EXPECT_TRUE(common::log::get("test::loud")->should_log(spdlog::level::info));
    common::log::init("debug", common::log::ColorStyle::never);  // re-init updates existing loggers
    EXPECT_TRUE(common::log::get("test::quiet")->should_log(spdlog::level::debug));
}
