#include "toolkit_log.hpp"

#include <cstdio>

#include <wx/app.h>

namespace corvane_sync::shell {

void ToolkitLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) {
    if (level > wxLOG_Warning) return;  // info and chatter stay quiet
    const std::string line = message.utf8_string();
    if (level <= wxLOG_Error && last_error_) *last_error_ = line;
    // Before the main loop runs, an error ends start-up, whose failure line
    // carries it.
    const bool starting = !wxTheApp || !wxTheApp->IsMainLoopRunning();
    if (level <= wxLOG_Error && starting) return;
    std::fprintf(stderr, "window toolkit: %s\n", line.c_str());
}

void print_failed_checks() {
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& message) {
        std::fprintf(stderr, "window toolkit check failed: %s (%s) in %s at %s:%d\n", cond.utf8_string().c_str(),
                     message.utf8_string().c_str(), func.utf8_string().c_str(), file.utf8_string().c_str(), line);
    });
}

}  // namespace corvane_sync::shell
