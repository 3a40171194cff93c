#pragma once
// The main window's saved geometry: what is kept between launches, how it is
// read back (a damaged file is the same as no file) and how it is fitted to
// the window's minimum size.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_sync::shell {

struct WindowState {
    // Client (inner) size of the window in its normal, not maximized and not
    // full-screen, state.
    int width = 0;
    int height = 0;
    // Position of the frame in that state, when the window manager told us.
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;

    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// Nothing for text that is not a complete, sane state: the window then opens
// with its defaults.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

// The state to open with: the saved one, never smaller than the minimum
// client size; without a saved state, the minimum size at a place the window
// system picks.
WindowState initial_window_state(const std::optional<WindowState>& saved, int min_width, int min_height);

// $XDG_CONFIG_HOME/CorvaneSync/window-state.json, or ~/.config/... without
// XDG_CONFIG_HOME; nothing when neither that nor HOME is set.
std::optional<std::filesystem::path> window_state_path();

std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Writes beside the file and renames, so a crash never leaves half a file.
bool save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace corvane_sync::shell
