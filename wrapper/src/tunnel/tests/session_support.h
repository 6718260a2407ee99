// For the session's tests: the diagnostic events of one log target as lines
// "<level> <message>", and a tunnel configuration over a session's channels.
#pragma once

#include "common/log.h"
#include "controller/records.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::tunnel::testing {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class EventCapture {
public:
    explicit EventCapture(std::string_view target = "pylk_support_wrapper::tunnel")
        : logger_(common::log::get(target)), sink_(std::make_shared<LineSink>()) {
        logger_->sinks().push_back(sink_);
    }
    ~EventCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    std::vector<std::string> lines() { return sink_->lines(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<LineSink> sink_;
};

// The configuration a started session hands the tunnel, over `channels`, without the
// optional senders and callbacks.
inline controller::TunnelConfig config_over(const controller::SessionChannels& channels) {
    return controller::TunnelConfig{
        .relay_url = "ws://127.0.0.1:9/tunnel",
        .run_mode = "user",
        .hostname = std::nullopt,
        .device_id = {},
        .read_only_rx = channels.read_only.second,
        .auto_accept_rx = channels.auto_accept.second,
        .display_rx = channels.display.second,
        .quality_rx = channels.quality.second,
        .local_target = std::make_shared<controller::LocalTarget>("secret", 9),
        .select_display_tx = std::nullopt,
        .select_quality_tx = std::nullopt,
        .elevation_tx = std::nullopt,
        .update_trigger_tx = std::nullopt,
        .on_log = nullptr,
        .on_chat = nullptr,
        .request_sas = nullptr,
        .elevated = false,
        .console = false,
    };
}

}  // namespace nimbra::tunnel::testing
