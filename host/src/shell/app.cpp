#include "app.hpp"

#include <exception>

#include <wx/image.h>

#include "main_frame.hpp"
#include "share/commands.hpp"

namespace corvane_sync::shell {

bool App::OnInit() {
    // wxApp::OnInit would parse the command line; the app takes no options.
    SetAppName(wxString::FromUTF8(parts_.context->product_name));
    SetAppDisplayName(wxString::FromUTF8(parts_.context->window_title));
    // The window icons are PNG data.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    try {
        // The page's commands, each from the module that owns it.
        calls::Table commands(share::share_commands(*parts_.sharing));
        commands.add(core::shell_commands(*parts_.port));
        commands.add(parts_.updates->commands());
        bridge_ = std::make_unique<core::Bridge>(*parts_.port, std::move(commands), parts_.sharing->blocking());
        bridge_->on_first_ready([updates = parts_.updates] { updates->page_came_up(); });
        parts_.sharing->send_events_to(bridge_->events());
        parts_.sharing->follow_network();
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
