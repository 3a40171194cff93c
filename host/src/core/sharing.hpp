#pragma once
// The share: one owner for what the app serves to the phones. It holds the
// state the commands share (the folder, the selection, the current run and
// the runs draining), the blocking pool where scans and stats run, the
// phones' summary and the following of the network. Built after the async
// runtime and gone before it; the page's application commands are its rows.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "calls/table.hpp"
#include "commands.hpp"

namespace corvane_sync::core {

class AddressWatch;
struct PhonesFeed;

class Sharing {
public:
    // `runtime` is the multi-threaded executor the runs and the phones'
    // connections use; it never waits on a disk or a network.
    explicit Sharing(boost::asio::any_io_executor runtime, AppState initial = {}, RunSettings settings = {});
    // Stops (as stop() does) and joins the blocking pool.
    ~Sharing();
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

    AppStateWrapper& state() { return state_; }
    boost::asio::any_io_executor runtime() const { return runtime_; }
    boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // get_path, set_paths, list_files, folder_state, get_hostname and
    // get_ip_address.
    std::vector<calls::Command> commands();

    // Where the share's events go ("phones-changed", "lan-address-changed";
    // the payload is JSON text). Callable from any thread; set once, before
    // follow_network.
    using Emit = std::function<void(std::string_view name, std::string_view payload_json)>;
    void send_events_to(Emit emit);

    // From now on, when the address to serve on changes, "lan-address-changed"
    // goes out ({"address": …} or {"error": …}) and what is shared moves to
    // the new address (same folder, selection and port); with no address left
    // it stops, and the next address brings it back.
    void follow_network();

    // Quitting: the network and the phones are no longer followed, listings
    // under way end at their next folder, and every run is cut, open
    // downloads included. What is left of the runs ends on the runtime, whose
    // owner lets it run out.
    void stop();

private:
    boost::asio::any_io_executor runtime_;
    boost::asio::thread_pool blocking_{2};
    AppStateWrapper state_;
    std::shared_ptr<PhonesFeed> phones_;
    std::unique_ptr<AddressWatch> network_;
};

}  // namespace corvane_sync::core
