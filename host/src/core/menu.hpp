#pragma once
// The application menu as plain values, and what choosing an entry does. The
// shell builds its default menu as this model, passes it through build_menu
// and makes native menus of the result.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_sync::core {

struct MenuEntry {
    enum class Kind { item, check, separator, submenu };

    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;      // check entries only
    std::string accelerator;   // "" for none
    std::vector<MenuEntry> children;  // submenus only

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct Menu {
    std::vector<MenuEntry> entries;  // the menu bar's submenus, left to right

    friend bool operator==(const Menu&, const Menu&) = default;
};

// The id the shell gives the Help submenu of its default menu.
inline constexpr std::string_view help_submenu_id = "help";
// The id of the update entry and the event it sends to the page.
inline constexpr std::string_view check_for_updates_id = "check_for_updates";
inline constexpr std::string_view check_for_updates_event = "check-for-updates";

// The default menu with "Check for Updates..." and a separator at the top of
// the Help submenu; unchanged when there is no entry `help_id` among the
// menu's entries or it is no submenu.
Menu build_menu(Menu default_menu, std::string_view help_id = help_submenu_id);

// Sends an event with a JSON payload to the whole application. The bridge
// queues events until the page is ready, so sending cannot fail.
using EmitEvent = std::function<void(std::string_view name, std::string_view payload_json)>;

// An entry of any menu was chosen: the update entry asks the page to check
// for updates; every other entry is the shell's own business.
void on_menu_event(std::string_view id, const EmitEvent& emit);

}  // namespace corvane_sync::core
