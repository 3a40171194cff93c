#pragma once
// The shell's logger (target "corvane_sync::shell"), off unless a level is
// set; see apply_log_level in main.cpp.

#include <spdlog/logger.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

inline spdlog::logger& log() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::shell");
    return l;
}

}  // namespace corvane_sync::shell
