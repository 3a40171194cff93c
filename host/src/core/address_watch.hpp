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

#include "core/commands.hpp"

namespace corvane_sync::core {

class AddressWatch {
public:
    // The address now to serve on, or the address choice's sentence.
    using Changed = std::function<void(const CommandResult<std::string>& address)>;
    // How the address is chosen; the application's own choice by default.
    using Choose = std::function<CommandResult<std::string>()>;

    // Starts watching on `executor` (it never blocks there). `on_change` runs
    // there too. Nothing when the system offers no way to watch.
    static std::unique_ptr<AddressWatch> start(boost::asio::any_io_executor executor, Changed on_change,
                                               std::chrono::milliseconds settle = std::chrono::milliseconds(700),
                                               Choose choose = get_ip_address);

    // Stops watching; nothing is passed on once it returns.
    virtual ~AddressWatch() = default;
};

}  // namespace corvane_sync::core
