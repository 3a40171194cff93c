/*
 * Adds the update entry to a menu held as plain values and turns its choice into an event for the
 * page, with one id constant tying the two together.
 */
#include "menu.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane_sync::core {

Menu build_menu(Menu default_menu, std::string_view help_id) {
    auto help = std::ranges::find(default_menu.entries, help_id, &MenuEntry::id);
    if (help == default_menu.entries.end() || help->kind != MenuEntry::Kind::submenu) return default_menu;

    MenuEntry check;
    check.kind = MenuEntry::Kind::item;
    check.id = std::string(check_for_updates_id);
    check.text = "Check for Updates...";
    MenuEntry separator;
    separator.kind = MenuEntry::Kind::separator;

    // Both go in front in this order, so children [a, b] become [check, separator, a, b].
    help->children.insert(help->children.begin(), {std::move(check), std::move(separator)});
    return default_menu;
}

void on_menu_event(std::string_view id, const EmitEvent& emit) {
    if (id != check_for_updates_id) return;
    emit(check_for_updates_event, "null");
}

}  // namespace corvane_sync::core
