// Collects what the named loggers write while it lives (tests only).
#pragma once

#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pylk::testing {

class LogCapture {
public:
    LogCapture(std::initializer_list<const char*> targets)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // Lines end in "\n" on every system (spdlog's default is the platform's, CR LF on Windows).
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::local, "\n"));
        for (const char* t : targets) {
            auto logger = common::log::get(t);
            logger->sinks().push_back(sink_);
            if (logger->level() > spdlog::level::debug) logger->set_level(spdlog::level::debug);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        for (auto& l : loggers_) {
            auto& sinks = l->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    std::string text() {
        sink_->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace pylk::testing
