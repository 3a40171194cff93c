#include "app.hpp"

#include <exception>

#include <wx/image.h>

#include "main_frame.hpp"

namespace corvane_sync::shell {

bool App::OnInit() {
    // wxApp::OnInit would parse the command line; the app takes no options.
    SetAppName(wxString::FromUTF8(parts_.context->product_name));
    SetAppDisplayName(wxString::FromUTF8(parts_.context->window_title));
    // The window icons are PNG data.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    try {
        bridge_ = std::make_unique<core::Bridge>(*parts_.port, *parts_.state, parts_.runtime);
        bridge_->follow_network();
        auto* frame = new MainFrame(*parts_.context, *bridge_, *parts_.port);
        frame->Show();
        frame->Raise();
        frame->restore_window_modes();
        SetTopWindow(frame);
    } catch (const std::exception& error) {
        if (parts_.failure) *parts_.failure = error.what();
        return false;
    }
    return true;
}

int App::OnExit() {
    // The window is gone: nothing may run scripts into it any more.
    bridge_.reset();
    return wxApp::OnExit();
}

}  // namespace corvane_sync::shell
