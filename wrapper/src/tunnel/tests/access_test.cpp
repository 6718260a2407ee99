#include "tunnel/access.h"

#include "forwarding_harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace nimbra::tunnel {
namespace {

using test_support::eventually;
using testing::ForwardingHarness;

// One step of a run, with whether it withdraws access (the caller then clears the table).
struct Step {
    const char* what;
    std::function<bool(AccessGate&)> run;
    bool withdraws;
};

Step fresh_registration{"fresh registration", [](AccessGate& g) { return g.registered(false); }, true};
Step reattached{"re-attached", [](AccessGate& g) { return g.registered(true); }, false};
Step accept{"accepted",
            [](AccessGate& g) {
                return g.controller_message_sent(control::SessionDecision{"r", true});
            },
            false};
Step decline_alone{"declined, nobody in",
                   [](AccessGate& g) {
                       g.viewer_count(0);
                       return g.controller_message_sent(control::SessionDecision{"r", false});
                   },
                   true};
Step decline_beside{"declined, one in",
                    [](AccessGate& g) {
                        g.viewer_count(1);
                        return g.controller_message_sent(control::SessionDecision{"r", false});
                    },
                    false};
Step disconnect{"disconnect", [](AccessGate& g) { return g.controller_message_sent(control::DisconnectViewers{}); },
                true};
Step chat{"chat", [](AccessGate& g) { return g.controller_message_sent(control::Chat{}); }, false};
Step stop{"stop", [](AccessGate& g) { return g.stopped(); }, true};
Step stream_auto{"stream under auto-accept", [](AccessGate& g) { return !g.admit(true); }, false};

TEST(AccessGate, StreamsPassOnlyWithConsent) {
    struct Case {
        std::vector<Step> steps;
        bool auto_accept;  // when the next stream opens
        bool forwarded;
    };
    const std::vector<Case> cases{
        {{fresh_registration}, true, true},
        {{fresh_registration}, false, false},
        {{fresh_registration, chat}, false, false},
        {{fresh_registration, accept}, false, true},
        {{fresh_registration, accept, disconnect}, false, false},
        {{fresh_registration, accept, decline_alone}, false, false},
        {{fresh_registration, accept, decline_beside}, false, true},
        {{fresh_registration, stream_auto}, false, true},  // auto-accept switched off: admitted ones go on
        {{fresh_registration, stream_auto, disconnect}, false, false},
        {{fresh_registration, accept, reattached}, false, true},
        {{fresh_registration, accept, fresh_registration}, false, false},
        {{fresh_registration, accept, stop}, false, false},
        {{fresh_registration, accept, stop}, true, true},
    };
    for (const Case& c : cases) {
        AccessGate gate;
        std::string trace;
        for (const Step& step : c.steps) {
            trace += std::string(step.what) + "; ";
            EXPECT_EQ(step.run(gate), step.withdraws) << trace;
        }
        EXPECT_EQ(gate.admit(c.auto_accept), c.forwarded) << trace << "auto-accept " << c.auto_accept;
    }
}

TEST(AccessGate, ARefusedStreamGetsAccessNotGrantedAndNothingReachesTheServer) {
    ForwardingHarness h;
    AccessGate gate;
    ASSERT_FALSE(offer_stream(gate, false, 1, h.queue.first));
    auto frames = h.until_end(1);
    ASSERT_EQ(testing::kinds(frames), std::vector{TunnelFrameKind::StreamError});
    EXPECT_EQ(frames[0].payload.text(), "access not granted");
    EXPECT_FALSE(h.table->contains(1));
    EXPECT_EQ(h.server.connections_accepted(), 0);

    // Accepted: forwarded; the user disconnects: the open stream closes, new ones are refused.
    ASSERT_FALSE(gate.decision_sent(true));
    ASSERT_TRUE(offer_stream(gate, false, 2, h.queue.first));
    h.ws(2, {"/ws", {}});
    ASSERT_EQ(h.next(2).kind, TunnelFrameKind::WsOpened);
    if (gate.disconnect_sent()) h.table->clear();
    EXPECT_TRUE(eventually([&] {
        auto seen = h.server.websockets();
        return seen.size() == 1 && seen[0].closed;
    }));
    EXPECT_FALSE(offer_stream(gate, false, 3, h.queue.first));
    EXPECT_EQ(h.next(3).payload.text(), "access not granted");
    EXPECT_EQ(h.server.connections_accepted(), 1);
}

}  // namespace
}  // namespace nimbra::tunnel
