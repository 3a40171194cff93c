/*
 * Sends wx's log messages and failed checks to standard error in place of its dialogs.
 */
#include "toolkit_log.hpp"

#include <cstdio>

#include <wx/app.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

void ToolkitLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) {
    // In wx a lower level is more severe: errors are below warnings, and warnings below messages.
    if (level > wxLOG_Warning) return;  // info and chatter stay quiet
    const std::string line = message.utf8_string();
    // Kept even when the line is not printed below; the pointer may be null.
    if (level <= wxLOG_Error && last_error_) *last_error_ = line;
    // Before the main loop runs, an error ends start-up, whose failure line
    // carries it.
    const bool starting = !wxTheApp || !wxTheApp->IsMainLoopRunning();
    // Warnings are still printed during start-up.
    if (level <= wxLOG_Error && starting) return;
    corvane_sync_server::log::plain(stderr, "window toolkit: {}", line);
}

void print_failed_checks() {
    // The handler holds for the whole program.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& message) {
        corvane_sync_server::log::plain(stderr, "window toolkit check failed: {} ({}) in {} at {}:{}",
                                        cond.utf8_string(), message.utf8_string(), func.utf8_string(),
                                        file.utf8_string(), line);
    });
}

}  // namespace corvane_sync::shell
