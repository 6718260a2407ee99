// The controller's logger.
#pragma once

#include "common/log.h"

namespace nimbra::controller {

inline std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::controller"); }

}  // namespace nimbra::controller
