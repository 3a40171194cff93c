#pragma once
// The host's side of the page bridge (docs/bridge.md): decodes the page's
// calls, checks facilities against the window's capability, runs commands and
// answers through ShellPort::run_script. Toolkit-free.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shell_port.hpp"
#include "update/updater.hpp"

namespace corvane_sync::core {

class AppStateWrapper;
class AddressWatch;

// The updater as this build ships it: the built-in feed and public key, the
// system's certificate store, and the folder the running program lives in.
update::Settings built_in_update_settings();

class Bridge {
public:
    // `runtime` is the multi-threaded executor that runs set_paths,
    // list_files and the server runs. The shell and the state outlive the
    // bridge. Only test programs pass other update settings.
    Bridge(ShellPort& shell, AppStateWrapper& state, boost::asio::any_io_executor runtime,
           update::Settings updates = built_in_update_settings());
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

    // Follows the network from now on: when the address to serve on changes,
    // the page hears "lan-address-changed" ({"address": "192.168.1.23"} or
    // {"error": "…"}) and what is being shared moves to the new address
    // (same folder, selection and port); with no address left it stops, and
    // it comes back by itself with the next one.
    void follow_network();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    // Where the calls that wait on a disk or a network run, never on the
    // runtime that carries the phones' connections: scans on one pool, the
    // updater's requests on a thread of their own, so that a stalled update
    // server holds up neither. Joined when the bridge goes, after the
    // updater was told to stop.
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::unique_ptr<boost::asio::thread_pool> updates_;
    std::unique_ptr<AddressWatch> network_;
    std::shared_ptr<struct PhonesFeed> phones_;
};

}  // namespace corvane_sync::core
