#pragma once
// The app's core put together as the shell does it: the share, the updater
// and the bridge over the page's commands, each row from the module that
// owns it. The runtime and the shell outlive it.

#include <optional>
#include <utility>

#include "core/bridge.hpp"
#include "core/sharing.hpp"
#include "update/install.hpp"
#include "update/service.hpp"

namespace host_test {

// An updater for a build tree: nothing to replace, no server asked.
inline corvane_sync::update::Settings build_tree_updates() {
    corvane_sync::update::Settings settings;
    settings.current_version = "3.11.0";
    settings.installation = corvane_sync::update::running_installation();
    return settings;
}

struct Console {
    Console(corvane_sync::core::ShellPort& shell, boost::asio::any_io_executor runtime,
            corvane_sync::core::AppState initial = {}, corvane_sync::core::RunSettings run = {},
            corvane_sync::update::Settings update_settings = build_tree_updates())
        : sharing(std::move(runtime), std::move(initial), std::move(run)) {
        updates.emplace(std::move(update_settings), [&shell](std::string title, std::string text) {
            shell.message({std::move(title), std::move(text), corvane_sync::core::DialogKind::warning}, [] {});
        });
        corvane_sync::calls::Table commands(sharing.commands());
        commands.add(corvane_sync::core::shell_commands(shell));
        commands.add(updates->commands());
        bridge.emplace(shell, std::move(commands), sharing.blocking());
        bridge->on_first_ready([this] { updates->page_came_up(); });
        sharing.send_events_to(bridge->events());
    }
    ~Console() {
        bridge.reset();
        updates.reset();
    }

    corvane_sync::core::AppStateWrapper& state() { return sharing.state(); }

    corvane_sync::core::Sharing sharing;
    std::optional<corvane_sync::update::Service> updates;
    std::optional<corvane_sync::core::Bridge> bridge;
};

}  // namespace host_test
