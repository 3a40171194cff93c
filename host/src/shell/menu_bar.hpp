#pragma once
// The application menu: the layout a desktop user expects, as the core's
// toolkit-free model for build_menu, and the native menu bar made from the
// model the core hands back.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <wx/menu.h>

#include "core/menu.hpp"

namespace corvane_sync::shell {

// What the shell itself does for the standard entries of its default menu.
enum class MenuAction { quit, close_window, about, undo, redo, cut, copy, paste, select_all, minimize, fullscreen };

// The action of a standard entry's id; nothing for ids the core handles.
std::optional<MenuAction> standard_action(std::string_view id);

core::Menu default_menu();

struct NativeMenu {
    wxMenuBar* bar = nullptr;
    // Native command id -> the model's entry id.
    std::map<int, std::string> ids;
};

NativeMenu make_menu_bar(const core::Menu& menu);

}  // namespace corvane_sync::shell
