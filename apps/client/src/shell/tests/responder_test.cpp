#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/shell.h"

namespace nimbra::shell {
namespace {

struct Answers {
    std::vector<std::pair<bool, nlohmann::json>> got;
    Responder responder() {
        return Responder([this](bool ok, nlohmann::json v) { got.emplace_back(ok, std::move(v)); });
    }
};

TEST(Responder, AnswersExactlyOnce) {
    Answers a;
    {
        Responder r = a.responder();
        r.resolve({{"x", 1}});
        r.reject("late");  // dropped: the page has its answer
        r.resolve(2);
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_TRUE(a.got[0].first);
    EXPECT_EQ(a.got[0].second, (nlohmann::json{{"x", 1}}));
}

TEST(Responder, DroppedOrReplacedWithoutAnAnswerRejects) {
    Answers a;
    { Responder r = a.responder(); }
    Responder kept = a.responder();
    kept = a.responder();  // the first one is replaced unanswered
    Responder moved_to = std::move(kept);
    moved_to.reject("plain text");
    ASSERT_EQ(a.got.size(), 3u);
    EXPECT_EQ(a.got[0], (std::pair<bool, nlohmann::json>{false, std::string(dropped_call_text)}));
    EXPECT_EQ(a.got[1], (std::pair<bool, nlohmann::json>{false, std::string(dropped_call_text)}));
    EXPECT_EQ(a.got[2], (std::pair<bool, nlohmann::json>{false, "plain text"}));
    Responder empty;
    EXPECT_TRUE(empty.answered());
    empty.resolve(1);  // nothing to answer: no effect
}

TEST(Responder, RacingAnswersFromThreadsGiveOne) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> answers{0};
        Responder r([&](bool, nlohmann::json) { answers++; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&r, i] { i % 2 ? r.resolve(i) : r.reject("no"); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(answers.load(), 1);
    }
}

}  // namespace
}  // namespace nimbra::shell
