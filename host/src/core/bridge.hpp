#pragma once
// The host's side of the page bridge (docs/bridge.md): decodes the page's
// calls, checks facilities against the window's capability, runs commands and
// answers through ShellPort::run_script. Toolkit-free.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "shell_port.hpp"

namespace corvane_sync::core {

class AppStateWrapper;

class Bridge {
public:
    // `runtime` is the multi-threaded executor that runs set_paths,
    // list_files and the server runs. The shell and the state outlive the
    // bridge.
    Bridge(ShellPort& shell, AppStateWrapper& state, boost::asio::any_io_executor runtime);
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

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane_sync::core
