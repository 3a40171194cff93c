#include "main_frame.hpp"

#include <cstdio>

#include <wx/aboutdlg.h>
#include <wx/display.h>
#include <wx/iconbndl.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "native_view.hpp"
#include "page_scheme.hpp"
#include "window_icons.hpp"
#include "shell_log.hpp"
#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "scheme://host[:port]" of an address.
std::string origin_of(std::string_view url) {
    const auto host = url.find("://");
    if (host == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, url.find('/', host + 3)));
}

}  // namespace

MainFrame::MainFrame(const AppContext& context, core::Bridge& bridge, WxShellPort& port)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(context.window_title)), context_(context), bridge_(bridge), port_(port) {
    // The label by which the core and the capability know this window.
    SetName("main");
    wxIconBundle icons;
    for (auto png : window_icons()) {
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap::NewFromPNGData(png.data(), png.size()));
        if (icon.IsOk()) icons.AddIcon(icon);
    }
    SetIcons(icons);

    menu_ = make_menu_bar(core::build_menu(default_menu()));
    SetMenuBar(menu_.bar);
    Bind(wxEVT_MENU, &MainFrame::on_menu, this);

    create_web_view();

    // The smallest window, menu bar included, fits a screen of the minimum
    // size: where the menu bar sits in the window (not at the top of the
    // screen), the page gets what it leaves.
    SetMinSize(wxSize(context.min_width, context.min_height));

    state_file_ = window_state_path();
    std::optional<WindowState> saved;
    if (state_file_) saved = load_window_state(*state_file_);
    // A saved height is the page's; the minimum above keeps it from being
    // smaller than the smallest window leaves.
    opened_with_ = initial_window_state(saved, context.min_width, 0);
    if (saved) {
        SetClientSize(opened_with_.width, opened_with_.height);
    } else {
        SetSize(context.min_width, context.min_height);
        opened_with_.height = GetClientSize().y;
    }
    if (opened_with_.x && opened_with_.y) {
        const wxPoint at(*opened_with_.x, *opened_with_.y);
        // A position on a screen that is gone would hide the window.
        if (wxDisplay::GetFromPoint(at) != wxNOT_FOUND) Move(at);
    }
    normal_ = opened_with_;
    normal_.maximized = normal_.fullscreen = false;

    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) { on_geometry_changed(); e.Skip(); });
    Bind(wxEVT_MOVE, [this](wxMoveEvent& e) { on_geometry_changed(); e.Skip(); });
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

    port_.attach(this, view_);
}

MainFrame::~MainFrame() { port_.detach(); }

void MainFrame::create_web_view() {
    // Two steps: the scheme handler must be known before the view exists,
    // or some engines never ask it for the page.
    page_origin_ = origin_of(context_.start_url);
    view_ = wxWebView::New();
    view_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageSchemeHandler(context_.page_files)));
    // The page starts loading here, but the engine only acts on it once the
    // main loop runs: the scheme's trust and the message handler below are
    // in place before the first byte of the page is asked for.
    view_->Create(this, wxID_ANY, wxString::FromUTF8(context_.start_url));
    trust_page_scheme(*view_, page_scheme);
    view_->EnableContextMenu(false);
    const std::string script = page_key_.user_script("corvane", engine_message_handler("corvane"), page_origin_);
    if (!add_page_message_handler(*view_, "corvane", script, [this](std::string text) { on_script_message(text); }))
        corvane_sync_server::log::plain(stderr, "the web view refused the page's message handler");
    Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this, view_->GetId());
    Bind(wxEVT_WEBVIEW_NAVIGATED, &MainFrame::on_navigated, this, view_->GetId());
    Bind(wxEVT_WEBVIEW_NEWWINDOW, &MainFrame::on_new_window, this, view_->GetId());
    Bind(wxEVT_WEBVIEW_LOADED, [](wxWebViewEvent& e) { log().debug("page loaded: {}", e.GetURL().utf8_string()); },
         view_->GetId());
    Bind(wxEVT_WEBVIEW_ERROR, [](wxWebViewEvent& e) {
        corvane_sync_server::log::plain(stderr, "the page {} could not be loaded: {}", e.GetURL().utf8_string(),
                                        e.GetString().utf8_string());
    }, view_->GetId());

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view_, 1, wxEXPAND);
    SetSizer(sizer);
}

void MainFrame::restore_window_modes() {
    if (opened_with_.fullscreen) ShowFullScreen(true);
    else if (opened_with_.maximized) Maximize(true);
}

void MainFrame::on_geometry_changed() {
    if (IsMaximized() || IsFullScreen() || IsIconized()) return;
    const wxSize client = GetClientSize();
    if (client.x <= 0 || client.y <= 0) return;
    normal_.width = client.x;
    normal_.height = client.y;
    const wxPoint at = GetPosition();
    normal_.x = at.x;
    normal_.y = at.y;
}

void MainFrame::save_window_state() const {
    if (!state_file_) return;
    WindowState state = normal_;
    state.maximized = IsMaximized();
    state.fullscreen = IsFullScreen();
    if (!shell::save_window_state(*state_file_, state))
        corvane_sync_server::log::plain(stderr, "could not save the window state to {}", state_file_->string());
}

void MainFrame::on_close(wxCloseEvent& event) {
    save_window_state();
    event.Skip();  // the default handler destroys the window
}

void MainFrame::on_menu(wxCommandEvent& event) {
    const auto found = menu_.ids.find(event.GetId());
    if (found == menu_.ids.end()) {
        event.Skip();
        return;
    }
    const std::string& id = found->second;
    const auto action = standard_action(id);
    if (!action) {
        core::on_menu_event(id, [this](std::string_view name, std::string_view payload) { bridge_.emit(name, payload); });
        return;
    }
    switch (*action) {
        case MenuAction::quit:
        case MenuAction::close_window: Close(); break;
        case MenuAction::about: {
            wxAboutDialogInfo info;
            info.SetName(wxString::FromUTF8(context_.window_title));
            info.SetVersion(wxString::FromUTF8(context_.version));
            info.SetDescription("Shares your music library with the Corvane phone app over your local network.");
            wxAboutBox(info, this);
            break;
        }
        case MenuAction::cut: view_->Cut(); break;
        case MenuAction::copy: view_->Copy(); break;
        case MenuAction::paste: view_->Paste(); break;
        case MenuAction::select_all: view_->SelectAll(); break;
        case MenuAction::undo: view_->Undo(); break;
        case MenuAction::redo: view_->Redo(); break;
        case MenuAction::minimize: Iconize(true); break;
        case MenuAction::fullscreen: ShowFullScreen(!IsFullScreen()); break;
    }
}

void MainFrame::on_script_message(const std::string& text) {
    const auto message = page_key_.open(text);
    if (!message) {
        // Something other than the console's document (a frame, a page
        // dropped onto the window) found the engine's handler.
        log().warn("refused a message that did not come from the console ({} bytes)", text.size());
        return;
    }
    constexpr std::size_t shown = 300;
    log().debug("page message: {}{}", message->substr(0, shown), message->size() > shown ? "..." : "");
    bridge_.on_message(*message);
}

void MainFrame::on_navigating(wxWebViewEvent& event) {
    const std::string url = event.GetURL().utf8_string();
    // The window only ever shows the console's own documents. Anything else
    // (a link dropped onto the window, a frame, about:blank, data: or
    // file: addresses) is refused; a web link opens in the user's browser.
    if (starts_with(url, page_origin_ + "/")) return;
    event.Veto();
    log().info("refused to show {} in the window", corvane_sync_server::log::quoted(url));
    if (starts_with(url, "http://") || starts_with(url, "https://")) wxLaunchDefaultBrowser(event.GetURL());
}

void MainFrame::on_navigated(wxWebViewEvent&) {
    // Only the main frame's committed loads reach here: a frame's load or a
    // navigation that never commits leaves the page and its bridge as they are.
    bridge_.on_page_load_started();
}

void MainFrame::on_new_window(wxWebViewEvent& event) {
    const wxString url = event.GetURL();
    if (url.StartsWith("http://") || url.StartsWith("https://")) wxLaunchDefaultBrowser(url);
}

}  // namespace corvane_sync::shell
