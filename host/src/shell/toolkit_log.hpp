#pragma once
// Where wxWidgets' own messages go: standard error, never a dialog (there
// is no window to show one on when the window system itself failed), and
// the last error is kept for start-up's failure line.

#include <string>

#include <wx/log.h>

namespace corvane_sync::shell {

// wx deletes its log target when it shuts down, so the last error is kept
// in a string of the caller's.
class ToolkitLog : public wxLog {
public:
    explicit ToolkitLog(std::string* last_error) : last_error_(last_error) {}

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    std::string* last_error_;
};

// A failed wx check is written to standard error and the app goes on.
void print_failed_checks();

}  // namespace corvane_sync::shell
