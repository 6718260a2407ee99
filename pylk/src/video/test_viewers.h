// Viewers for tests: real Subscribers in a real Hub with their real outgoing queues.
#pragma once

#include "hub/hub.h"
#include "support/sync.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace pylk::testing {

struct TestViewer {
    std::shared_ptr<Subscriber> subscriber;
    OutReceiver queue;

    // Everything queued so far.
    std::vector<OutMessage> take() {
        std::vector<OutMessage> out;
        for (std::size_t n = queue.size(); n > 0; --n)
            if (auto m = test_support::run_sync(queue.next())) out.push_back(std::move(*m));
        return out;
    }
};

// A subscriber with video on, or off, as a session would make it.
inline TestViewer add_viewer(Hub& hub, boost::asio::io_context& io, bool video = true) {
    auto [tx, rx] = make_out_queue(io.get_executor());
    auto subscriber = hub.subscribe(std::move(tx));
    subscriber->video = video;
    return TestViewer{std::move(subscriber), std::move(rx)};
}

}  // namespace pylk::testing
