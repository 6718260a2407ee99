// The tunnel's logger.
#pragma once

#include "common/log.h"

namespace nimbra::tunnel {

inline std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::tunnel"); }

}  // namespace nimbra::tunnel
