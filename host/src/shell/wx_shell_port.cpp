#include "wx_shell_port.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>

#include "native_view.hpp"
#include "relaunch.hpp"
#include "shell_log.hpp"

namespace corvane_sync::shell {

namespace {

long icon_style(core::DialogKind kind) {
    switch (kind) {
        case core::DialogKind::warning: return wxICON_WARNING;
        case core::DialogKind::error: return wxICON_ERROR;
        case core::DialogKind::info: break;
    }
    return wxICON_INFORMATION;
}

wxString wx_text(const std::string& text) { return wxString::FromUTF8(text); }

// A native message box grows with its text until its buttons leave the
// screen. Long texts go into a scrolling box of fixed height instead, the
// buttons always below it.
bool is_long(const std::string& text) {
    return text.size() > 600 || std::count(text.begin(), text.end(), '\n') > 12;
}

// ShowModal's result: wxID_OK or wxID_CANCEL.
int show_long_text(wxWindow* parent, const core::DialogText& text, const std::string& ok_label,
                   const std::string* cancel_label) {
    wxDialog dialog(parent, wxID_ANY, wx_text(text.title), wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* body = new wxTextCtrl(&dialog, wxID_ANY, wx_text(text.message), wxDefaultPosition,
                                dialog.FromDIP(wxSize(480, 260)),
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP | wxBORDER_THEME);
    sizer->Add(body, 1, wxEXPAND | wxALL, dialog.FromDIP(12));
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(&dialog, wxID_OK, wx_text(ok_label));
    ok->SetDefault();
    buttons->AddButton(ok);
    if (cancel_label) buttons->AddButton(new wxButton(&dialog, wxID_CANCEL, wx_text(*cancel_label)));
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, dialog.FromDIP(12));
    dialog.SetSizerAndFit(sizer);
    ok->SetFocus();
    return dialog.ShowModal();
}

}  // namespace

WxShellPort::WxShellPort(std::vector<std::string> argv)
    : argv_(std::move(argv)),
      executable_(start_path()),
      // Dialogs open from the event loop, never inside the web view's
      // message callback that asked for them: a modal loop there would stall
      // the engine.
      dialogs_([](std::function<void()> task) { wxTheApp->CallAfter(std::move(task)); }) {}

void WxShellPort::attach(wxFrame* frame, wxWebView* view) {
    frame_ = frame;
    view_ = view;
    drain_scripts();
}

void WxShellPort::detach() {
    frame_ = nullptr;
    view_ = nullptr;
}

void WxShellPort::run_script(std::string script) {
    // Every script goes through one queue, drained on the main thread, so
    // scripts run in the order they were given whatever thread gave them.
    if (script.size() >= 64 * 1024) log().debug("queued a script of {} bytes for the page", script.size());
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    if (drain_posted_ || !wxTheApp) return;
    drain_posted_ = true;
    wxTheApp->CallAfter([this] { drain_scripts(); });
}

void WxShellPort::drain_scripts() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        drain_posted_ = false;
        if (!view_) return;  // kept until the view is attached
        batch.swap(scripts_);
    }
    for (const auto& script : batch) run_script_natively(*view_, script);
}

void WxShellPort::open_folder(std::function<void(std::optional<std::string>)> done) {
    dialogs_.choose_folder(
        [this](std::function<void(std::optional<std::string>)> chosen) {
            wxDirDialog dialog(frame_, "Choose the folder to share", wxGetHomeDir(),
                               wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
            if (dialog.ShowModal() == wxID_OK) chosen(dialog.GetPath().utf8_string());
            else chosen(std::nullopt);
        },
        std::move(done));
}

void WxShellPort::message(core::DialogText text, std::function<void()> done) {
    dialogs_.show([this, text = std::move(text), done = std::move(done)](std::function<void()> closed) {
        if (is_long(text.message)) {
            show_long_text(frame_, text, "OK", nullptr);
        } else {
            wxMessageDialog dialog(frame_, wx_text(text.message), wx_text(text.title), wxOK | icon_style(text.kind));
            dialog.ShowModal();
        }
        done();
        closed();
    });
}

void WxShellPort::ask(core::DialogText text, std::string ok_label, std::string cancel_label,
                      std::function<void(bool ok)> done) {
    dialogs_.show([this, text = std::move(text), ok_label = std::move(ok_label),
                   cancel_label = std::move(cancel_label), done = std::move(done)](std::function<void()> closed) {
        if (is_long(text.message)) {
            done(show_long_text(frame_, text, ok_label, &cancel_label) == wxID_OK);
        } else {
            wxMessageDialog dialog(frame_, wx_text(text.message), wx_text(text.title),
                                   wxOK | wxCANCEL | icon_style(text.kind));
            dialog.SetOKCancelLabels(wx_text(ok_label), wx_text(cancel_label));
            done(dialog.ShowModal() == wxID_OK);
        }
        closed();
    });
}

void WxShellPort::relaunch() {
    // The window closes as on Quit, saving its state and letting the web
    // engine write out the page's storage; main starts the program again
    // once the loop has ended.
    relaunch_requested_ = true;
    exit(0);
}

void WxShellPort::exit(int code) {
    // Through the normal close, so the web engine gets to write out the
    // page's storage before the process ends with the code.
    exit_code_ = code;
    if (frame_) frame_->Close(true);
    else if (wxTheApp) wxTheApp->ExitMainLoop();
}

}  // namespace corvane_sync::shell
