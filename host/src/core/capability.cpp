/*
 * Decides by fixed lists of names which commands the page may call. The application's own names
 * and the facility sets are looked up separately: is_granted answers false for "get_path", so a
 * caller has to ask is_app_command as well. Names are compared whole, with no wildcards or
 * prefixes, and a name found nowhere is refused. The lists do not change while the program runs,
 * so the lookups need no lock.
 */
#include "capability.hpp"

#include <algorithm>
#include <array>

namespace corvane_sync::core::capability {

namespace {

constexpr std::string_view app_commands[] = {"get_path", "set_paths", "list_files", "get_hostname", "get_ip_address",
                                           "folder_state"};

// The shell's core defaults: application facts, events, images, menus,
// paths, resources, the tray, and read-only queries of the web view and the
// window. Nothing here changes the window.
constexpr std::string_view app_set[] = {"app.name", "app.version", "app.identifier", "app.bundle_type",
                                        "app.shell_version"};
// A name here is a permission and not a handler; the rows for event.listen and event.unlisten, for
// instance, come from the bridge's own_commands.
constexpr std::string_view event_set[] = {"event.listen", "event.unlisten", "event.emit", "event.emit_to"};
constexpr std::string_view image_set[] = {"image.new", "image.from_bytes", "image.from_path", "image.rgba",
                                          "image.size"};
constexpr std::string_view menu_set[] = {"menu.new",      "menu.append", "menu.prepend",   "menu.insert",
                                         "menu.remove",   "menu.items",  "menu.get",       "menu.popup",
                                         "menu.set_text", "menu.text",   "menu.set_enabled"};
constexpr std::string_view path_set[] = {"path.resolve_directory", "path.resolve",  "path.normalize",
                                         "path.join",              "path.dirname",  "path.extname",
                                         "path.basename",          "path.is_absolute"};
constexpr std::string_view resources_set[] = {"resources.close"};
constexpr std::string_view tray_set[] = {"tray.new",         "tray.get_by_id",  "tray.remove_by_id",
                                         "tray.set_icon",    "tray.set_menu",   "tray.set_tooltip",
                                         "tray.set_title",   "tray.set_visible"};
constexpr std::string_view webview_set[] = {"webview.get_all_webviews", "webview.position", "webview.size"};
// Each query has to be listed by itself. "window.set_title" is in no set, so is_granted refuses it
// although "window.title" passes.
constexpr std::string_view window_set[] = {
    "window.get_all_windows", "window.scale_factor",   "window.inner_position", "window.outer_position",
    "window.inner_size",      "window.outer_size",     "window.is_fullscreen",  "window.is_minimized",
    "window.is_maximized",    "window.is_focused",     "window.is_decorated",   "window.is_resizable",
    "window.is_maximizable",  "window.is_minimizable", "window.is_closable",    "window.is_visible",
    "window.title",           "window.current_monitor", "window.primary_monitor", "window.available_monitors",
    "window.theme"};

// The facilities' defaults.
constexpr std::string_view dialog_set[] = {"dialog.open", "dialog.open_folder", "dialog.save", "dialog.message",
                                           "dialog.ask", "dialog.confirm"};
constexpr std::string_view process_set[] = {"process.exit", "process.relaunch"};
// The combined command needs its own entry: holding "updater.download" and "updater.install" does
// not grant "updater.download_and_install".
constexpr std::string_view updater_set[] = {"updater.check", "updater.download", "updater.install",
                                            "updater.download_and_install"};
// The commands start with "window_state" while the set below is named "window-state". The lookup
// reads only the commands, so the two need not match.
constexpr std::string_view window_state_set[] = {"window_state.filename", "window_state.save_window_state",
                                                 "window_state.restore_state"};

// A list above grants nothing until it is entered here. The array's size is written out, so a new
// set needs the number raised too; a number too high would leave an empty set at the end. The
// spans point at the static arrays above, so they stay valid as long as the program runs.
const std::array<PermissionSet, 13> grants = {{
    {"core:app", app_set},
    {"core:event", event_set},
    {"core:image", image_set},
    {"core:menu", menu_set},
    {"core:path", path_set},
    {"core:resources", resources_set},
    {"core:tray", tray_set},
    {"core:webview", webview_set},
    {"core:window", window_set},
    {"dialog", dialog_set},
    {"process", process_set},
    {"updater", updater_set},
    {"window-state", window_state_set},
}};

}  // namespace

bool is_app_command(std::string_view cmd) {
    return std::ranges::find(app_commands, cmd) != std::end(app_commands);
}

std::span<const PermissionSet> main_window_grants() { return grants; }

// Goes through the sets in order and stops at the first that holds the name: "tray.new" is found
// in the seventh, "core:tray". An empty name matches nothing and gives false.
bool is_granted(std::string_view cmd) {
    return std::ranges::any_of(grants, [cmd](const PermissionSet& set) {
        return std::ranges::find(set.commands, cmd) != set.commands.end();
    });
}

}  // namespace corvane_sync::core::capability
