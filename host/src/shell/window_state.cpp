/*
 * Turns the main window's geometry into a small JSON object and back, and keeps it in a file under
 * the user's configuration folder. Loading reads a bounded amount of text and hands it to the
 * parser, which yields a state or nothing, so a missing, oversized or damaged file all look alike
 * to the caller. The result then goes through the minimum-size step, which also supplies the
 * defaults when there is nothing saved. Saving formats the state into a temporary file and renames
 * that over the real one.
 */
#include "window_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

namespace corvane_sync::shell {

namespace json = boost::json;

namespace {

// Larger than any screen we expect; a bigger value means a damaged file.
constexpr std::int64_t max_extent = 100000;

// Range checking happens on the 64-bit value, before the narrowing to int. A number written as
// 800.0 parses as a double and so counts as absent, as does a string.
std::optional<int> int_member(const json::object& o, std::string_view key, std::int64_t lo, std::int64_t hi) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_int64()) return std::nullopt;
    const std::int64_t n = v->as_int64();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view text) {
    json::error_code ec;
    json::value value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const json::object& o = value.as_object();

    WindowState state;
    auto width = int_member(o, "width", 1, max_extent);
    auto height = int_member(o, "height", 1, max_extent);
    if (!width || !height) return std::nullopt;
    state.width = *width;
    state.height = *height;
    // A position is kept only whole: half a position says nothing useful.
    auto x = int_member(o, "x", -max_extent, max_extent);
    auto y = int_member(o, "y", -max_extent, max_extent);
    if (x && y) {
        state.x = x;
        state.y = y;
    }
    // A flag that is missing or not a boolean reads as false and does not reject the state, unlike
    // a bad width or height.
    for (auto [key, flag] : {std::pair{"maximized", &state.maximized}, std::pair{"fullscreen", &state.fullscreen}}) {
        const json::value* v = o.if_contains(key);
        *flag = v && v->is_bool() && v->as_bool();
    }
    return state;
}

std::string format_window_state(const WindowState& state) {
    json::object o;
    o["width"] = state.width;
    o["height"] = state.height;
    // Mirrors the parser, which drops a position that lacks either half.
    if (state.x && state.y) {
        o["x"] = *state.x;
        o["y"] = *state.y;
    }
    o["maximized"] = state.maximized;
    o["fullscreen"] = state.fullscreen;
    return json::serialize(o) + "\n";
}

WindowState initial_window_state(const std::optional<WindowState>& saved, int min_width, int min_height) {
    WindowState state = saved.value_or(WindowState{});
    // Each side is raised on its own: a saved 300x900 with a minimum of 400x600 opens at 400x900.
    // Without a saved state both sides start at 0 and so become the minimum.
    state.width = std::max(state.width, min_width);
    state.height = std::max(state.height, min_height);
    return state;
}

std::optional<std::filesystem::path> window_state_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (xdg && xdg[0] == '/') base = xdg;
    else if (home && home[0] != '\0') base = std::filesystem::path(home) / ".config";
    else return std::nullopt;
    return base / "CorvaneSync" / "window-state.json";
}

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // A state file is a few dozen bytes; refuse to read a huge one.
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // End of file is reached only when the file ran out before the buffer was full, so 4095 bytes
    // are accepted and 4096 are refused.
    if (!in.eof()) return std::nullopt;
    return parse_window_state(text);
}

bool save_window_state(const std::filesystem::path& file, const WindowState& state) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    const std::filesystem::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << format_window_state(state);
        // Checked before the rename, so a failed write leaves the previous state file in place.
        if (!out.flush()) return false;
    }
    std::filesystem::rename(temp, file, ec);
    return !ec;
}

}  // namespace corvane_sync::shell
