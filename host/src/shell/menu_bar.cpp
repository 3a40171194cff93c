/*
 * Turns the core's menu model into a native wx menu bar and supplies the default model to start
 * from. The model is walked recursively, and one NativeMenu is passed down through the levels, so
 * its id map ends up covering the whole bar. That map leads a native command id back to the
 * entry's text id, which standard_action can then turn into an action of the shell.
 */
#include "menu_bar.hpp"

#include <array>
#include <utility>

namespace corvane_sync::shell {

using core::MenuEntry;
using Kind = core::MenuEntry::Kind;

namespace {

// The stated size has to match the rows. With too few rows the rest would be filled with an empty
// name and the first enumerator, so an empty id would be taken for quit.
constexpr std::array<std::pair<std::string_view, MenuAction>, 11> standard_ids{{
    {"quit", MenuAction::quit},
    {"close_window", MenuAction::close_window},
    {"about", MenuAction::about},
    {"undo", MenuAction::undo},
    {"redo", MenuAction::redo},
    {"cut", MenuAction::cut},
    {"copy", MenuAction::copy},
    {"paste", MenuAction::paste},
    {"select_all", MenuAction::select_all},
    {"minimize", MenuAction::minimize},
    {"fullscreen", MenuAction::fullscreen},
}};

// Fields not set here, such as enabled and checked, keep what MenuEntry starts with.
MenuEntry entry(Kind kind, std::string id, std::string text) {
    MenuEntry e;
    e.kind = kind;
    e.id = std::move(id);
    e.text = std::move(text);
    return e;
}
MenuEntry item(std::string id, std::string text, std::string accelerator = {}) {
    MenuEntry e = entry(Kind::item, std::move(id), std::move(text));
    e.accelerator = std::move(accelerator);
    return e;
}
MenuEntry separator() { return entry(Kind::separator, {}, {}); }
MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
    MenuEntry e = entry(Kind::submenu, std::move(id), std::move(text));
    e.children = std::move(children);
    return e;
}

// Standard entries take wx's stock ids, so GTK shows its stock icons and
// macOS moves About and Quit into the application menu.
int stock_id(std::optional<MenuAction> action) {
    if (!action) return wxID_NONE;
    switch (*action) {
        case MenuAction::quit: return wxID_EXIT;
        case MenuAction::about: return wxID_ABOUT;
        case MenuAction::cut: return wxID_CUT;
        case MenuAction::copy: return wxID_COPY;
        case MenuAction::paste: return wxID_PASTE;
        case MenuAction::select_all: return wxID_SELECTALL;
        case MenuAction::undo: return wxID_UNDO;
        case MenuAction::redo: return wxID_REDO;
        case MenuAction::close_window: return wxID_CLOSE;
        // Minimize and fullscreen end up here; make_menu then gives them a fresh id, and the id
        // map still leads back to their names.
        default: return wxID_NONE;
    }
}

// The caller owns the returned menu until it is appended to a parent menu or the bar, which then
// deletes it.
wxMenu* make_menu(const std::vector<MenuEntry>& entries, NativeMenu& out) {
    auto* menu = new wxMenu;
    for (const auto& entry : entries) {
        if (entry.kind == Kind::separator) {
            menu->AppendSeparator();
            continue;
        }
        const wxString text = wxString::FromUTF8(entry.text);
        if (entry.kind == Kind::submenu) {
            // A submenu sends no command of its own, so its id is not recorded in out.ids.
            menu->AppendSubMenu(make_menu(entry.children, out), text);
            continue;
        }
        int id = stock_id(standard_action(entry.id));
        if (id == wxID_NONE) id = wxWindow::NewControlId();
        wxString label = text;
        // wx reads what follows the tab as the shortcut: "&Quit Corvane Sync" with "Ctrl+Q"
        // becomes "&Quit Corvane Sync\tCtrl+Q".
        if (!entry.accelerator.empty()) label += "\t" + wxString::FromUTF8(entry.accelerator);
        wxMenuItem* native = menu->Append(id, label, wxString(), entry.kind == Kind::check ? wxITEM_CHECK : wxITEM_NORMAL);
        // Only an item made as wxITEM_CHECK may be checked, hence the condition.
        if (entry.kind == Kind::check) native->Check(entry.checked);
        native->Enable(entry.enabled);
        out.ids[id] = entry.id;
    }
    return menu;
}

}  // namespace

std::optional<MenuAction> standard_action(std::string_view id) {
    for (const auto& [name, action] : standard_ids)
        if (name == id) return action;
    return std::nullopt;
}

// The item ids must match names in standard_ids, or the shell finds no action for them. An "&"
// marks the mnemonic letter, so "Cu&t" answers to t.
core::Menu default_menu() {
    return core::Menu{{
        submenu("file", "&File", {item("close_window", "&Close Window", "Ctrl+W"), separator(),
                                  item("quit", "&Quit Corvane Sync", "Ctrl+Q")}),
        submenu("edit", "&Edit", {item("undo", "&Undo", "Ctrl+Z"), item("redo", "&Redo", "Ctrl+Shift+Z"), separator(),
                                  item("cut", "Cu&t", "Ctrl+X"), item("copy", "&Copy", "Ctrl+C"),
                                  item("paste", "&Paste", "Ctrl+V"), item("select_all", "Select &All", "Ctrl+A")}),
        submenu("view", "&View", {item("fullscreen", "Toggle &Full Screen", "F11")}),
        submenu("window", "&Window", {item("minimize", "Mi&nimize", "Ctrl+M")}),
        submenu(std::string(core::help_submenu_id), "&Help", {item("about", "&About Corvane Sync")}),
    }};
}

NativeMenu make_menu_bar(const core::Menu& menu) {
    NativeMenu out;
    out.bar = new wxMenuBar;
    for (const auto& top : menu.entries) {
        // A menu bar holds only menus, so a plain item or separator at the top level is dropped.
        if (top.kind != Kind::submenu) continue;
        out.bar->Append(make_menu(top.children, out), wxString::FromUTF8(top.text));
    }
    return out;
}

}  // namespace corvane_sync::shell
