#pragma once
// The fatal-signal and std::terminate handlers. When the process is about to
// die they write one raw report (the reason, the raw stack and the process's
// memory map) to a new file in the crash folder, then let the process die as
// it would have without them. Everything the handlers need is prepared when
// they are installed, so the handlers themselves only make system calls that
// are safe inside a signal handler.

#include <filesystem>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::crash {

using corvane_sync_server::Error;
using corvane_sync_server::Result;

// Raw reports end in this; symbolised ones in ".json".
inline constexpr std::string_view raw_report_extension = ".crash";

// Creates `folder` if needed and installs the handlers for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP and std::terminate. The release name is
// written into every report. The calling thread also gets an alternate
// signal stack, so that a stack overflow on it is still recorded. Installing
// twice without removing in between is refused.
Result<void> install_handlers(const std::filesystem::path& folder, std::string_view release);

// Puts back the handlers that were there before. Does nothing when none are
// installed.
void remove_handlers();

}  // namespace corvane_sync::crash
