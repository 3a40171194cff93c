#pragma once
// The core's view of the window: scripts into the page, native dialogs,
// relaunch and exit, carried out with wxWidgets on the main thread.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/webview.h>

#include "core/dialog_queue.hpp"
#include "core/shell_port.hpp"

namespace corvane_sync::shell {

class WxShellPort final : public core::ShellPort {
public:
    explicit WxShellPort(std::vector<std::string> argv);

    // The window and its web view; scripts wait until they exist. Main thread.
    void attach(wxFrame* frame, wxWebView* view);
    void detach();

    void run_script(std::string script) override;
    void open_folder(std::function<void(std::optional<std::string>)> done) override;
    void message(core::DialogText text, std::function<void()> done) override;
    void ask(core::DialogText text, std::string ok_label, std::string cancel_label,
             std::function<void(bool ok)> done) override;
    void relaunch() override;
    void exit(int code) override;

    // The status the page asked to end with, 0 otherwise.
    int exit_code() const { return exit_code_; }
    // After the main loop: whether the page asked to start again, and what
    // to start (the path this program was started from, same arguments).
    bool relaunch_requested() const { return relaunch_requested_; }
    const std::string& executable() const { return executable_; }
    const std::vector<std::string>& argv() const { return argv_; }

private:
    void drain_scripts();

    std::vector<std::string> argv_;
    std::string executable_;
    core::DialogQueue dialogs_;
    wxFrame* frame_ = nullptr;
    wxWebView* view_ = nullptr;
    int exit_code_ = 0;
    bool relaunch_requested_ = false;

    std::mutex mutex_;
    std::deque<std::string> scripts_;
    bool drain_posted_ = false;
};

}  // namespace corvane_sync::shell
