#pragma once
// Following the network: the laptop moves to another Wi-Fi, gets a new
// lease, wakes up elsewhere, or a cable is plugged in. The system tells of
// every address and link change; after a burst has settled (a switch makes
// several within a second) the address choice runs again, and only a change
// of its answer is passed on. An unrelated address coming and going (a VPN,
// a container bridge, IPv6) changes no answer and passes nothing on.
//
// The watching itself is the platform's: netlink on Linux. Other systems get
// their own start().

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::share {

class NetworkWatch {
public:
    // The address now to serve on, or the address choice's sentence.
    using Changed = std::function<void(const corvane_sync_server::Result<std::string>& address)>;
    // How the address is chosen; the application's own choice by default.
    using Choose = std::function<corvane_sync_server::Result<std::string>()>;

    // Starts watching on `executor` (it never blocks there). `on_change` runs
    // there too. Nothing when the system offers no way to watch.
    static std::unique_ptr<NetworkWatch> start(boost::asio::any_io_executor executor, Changed on_change,
                                               std::chrono::milliseconds settle, Choose choose);

    // Stops watching without waiting for anything: a change being passed on
    // meanwhile may still arrive.
    virtual ~NetworkWatch() = default;
};

}  // namespace corvane_sync::share
