#pragma once
// The app's core put together as the shell does it: the workers, the share,
// the updater and the bridge over the page's commands, each row from the
// module that owns it. The runtime and the shell outlive it.

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/bridge.hpp"
#include "corvane_sync_server/workers.hpp"
#include "share/commands.hpp"
#include "share/share.hpp"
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
            corvane_sync::share::ShareSettings share_settings = {},
            corvane_sync::update::Settings update_settings = build_tree_updates())
        : runtime(runtime), workers(2, 2), sharing(runtime, workers, std::move(share_settings)) {
        updates.emplace(std::move(update_settings), [&shell](std::string title, std::string text) {
            shell.message({std::move(title), std::move(text), corvane_sync::core::DialogKind::warning}, [] {});
        });
        corvane_sync::calls::Table commands(corvane_sync::share::share_commands(sharing));
        commands.add(corvane_sync::core::shell_commands(shell));
        commands.add(updates->commands());
        bridge.emplace(shell, std::move(commands), sharing.blocking());
        bridge->on_first_ready([this] { updates->page_came_up(); });
        sharing.send_events_to(bridge->events());
    }
    ~Console() {
        bridge.reset();
        updates.reset();
        stop();
    }

    // Quitting as the app does: the share's runs cut and awaited on the
    // runtime, then the workers joined off it.
    void stop() {
        if (stopped) return;
        stopped = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        boost::asio::co_spawn(runtime, sharing.stop(deadline), boost::asio::use_future).wait_until(deadline);
        workers.join(deadline);
    }

    boost::asio::any_io_executor runtime;
    corvane_sync_server::server::Workers workers;
    corvane_sync::share::Share sharing;
    std::optional<corvane_sync::update::Service> updates;
    std::optional<corvane_sync::core::Bridge> bridge;
    bool stopped = false;
};

}  // namespace host_test
