#pragma once
// The host's side of the page bridge (docs/bridge.md): decodes the page's
// calls, looks each up in the command table, checks its facility against the
// window's capability, runs it where its row says and answers through
// ShellPort::run_script while the page that asked is still the one loaded.
// Toolkit-free.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "calls/table.hpp"
#include "shell_port.hpp"

namespace corvane_sync::core {

class Bridge {
public:
    // `commands` holds the rows the other modules contribute; the bridge adds
    // its own ("app.version", "event.listen", "event.unlisten"). `blocking`
    // runs the rows marked to run there. The shell outlives the bridge, and
    // whatever the rows refer to outlives it as well.
    Bridge(ShellPort& shell, calls::Table commands, boost::asio::any_io_executor blocking);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A text the page posted to the "corvane" handler. Main thread.
    void on_message(std::string_view text);

    // The web view began a new load: events are queued again until the new
    // page sends bridge.ready, and calls of the old page are forgotten.
    void on_page_load_started();

    // An event for the whole application (payload is JSON text). Queued
    // until the page is ready. Callable from any thread.
    void emit(std::string_view name, std::string_view payload_json);
    // The same as a function that outlives nothing: once the bridge is gone
    // it does nothing.
    std::function<void(std::string_view name, std::string_view payload_json)> events();

    // Runs on the main thread when a page first says it is ready.
    void on_first_ready(std::function<void()> hook);

    // Every command the page can call.
    std::span<const calls::Command> commands() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane_sync::core
