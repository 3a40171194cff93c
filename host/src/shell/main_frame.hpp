#pragma once
// The app's one window: the native menu bar over the web view that shows the
// console page, with its geometry kept between launches.

#include <filesystem>
#include <optional>
#include <string>

#include <wx/frame.h>
#include <wx/webview.h>

#include "app_context.hpp"
#include "core/bridge.hpp"
#include "core/page_key.hpp"
#include "menu_bar.hpp"
#include "window_state.hpp"
#include "wx_shell_port.hpp"

namespace corvane_sync::shell {

class MainFrame : public wxFrame {
public:
    MainFrame(const AppContext& context, core::Bridge& bridge, WxShellPort& port);
    ~MainFrame() override;

    // Applies the saved state once the window is shown (maximized and
    // full-screen need a mapped window).
    void restore_window_modes();
    void save_window_state() const;

private:
    void create_web_view();
    void on_close(wxCloseEvent& event);
    void on_menu(wxCommandEvent& event);
    void on_script_message(const std::string& text);
    void on_navigating(wxWebViewEvent& event);
    void on_navigated(wxWebViewEvent& event);
    void on_new_window(wxWebViewEvent& event);
    void on_geometry_changed();

    const AppContext& context_;
    core::Bridge& bridge_;
    WxShellPort& port_;
    wxWebView* view_ = nullptr;
    // What tells the console's own messages from anything else's.
    core::PageKey page_key_ = core::PageKey::generate();
    // Where the console's documents come from, without a trailing "/".
    std::string page_origin_;
    NativeMenu menu_;
    std::optional<std::filesystem::path> state_file_;
    WindowState opened_with_;
    // The last geometry seen while the window was neither maximized nor
    // full-screen: what a restore brings back.
    WindowState normal_;
};

}  // namespace corvane_sync::shell
