#pragma once
// The names phones go by on the LAN, for the console's card. The name
// server the system uses is asked for the phone address's PTR record,
// asynchronously: nothing waits on it, an answer that does not come within a
// moment is given up, and anything but a plain host name is dropped.
//
// All questions share one resolver channel (one socket to the server), and
// only a few are asked at once: a crowd of new addresses in front of a
// silent server must not use up the app's descriptors. A few more wait their
// turn; past that a phone simply goes unnamed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane_sync::share {

// The first name server named in the text of a resolv.conf, on port 53.
std::optional<boost::asio::ip::udp::endpoint> first_name_server(std::string_view resolv_conf);

// The name a PTR record's owner has for `address`: "4.3.2.1.in-addr.arpa",
// or nibbles under "ip6.arpa" for IPv6.
std::string reverse_name(const boost::asio::ip::address& address);

// Whether `name` may stand on the card as a host name: letters, digits,
// '-', '_' and '.', at most 253 of them.
bool is_host_name(std::string_view name);

class PeerNames {
public:
    struct Settings {
        boost::asio::ip::udp::endpoint server;
        // How long one question waits for its answer once asked.
        std::chrono::milliseconds patience{500};
        // Questions asked at once, and questions waiting for their turn.
        std::size_t asking = 4;
        std::size_t waiting = 64;
    };
    // The name found, or nothing (no answer in time, no such name, not a
    // plain host name, or the lookups were closed).
    using Named = std::function<void(std::optional<std::string> name)>;

    // Everything runs on `strand`: every call, every wait on the channel's
    // socket and every `Named`. Nothing when the resolver can't be set up.
    static std::unique_ptr<PeerNames> open(boost::asio::any_io_executor strand, Settings settings);
    // Posts nothing: what was asked ends at its patience, on the strand,
    // and the channel goes with it; nothing waiting is asked.
    ~PeerNames();
    PeerNames(const PeerNames&) = delete;
    PeerNames& operator=(const PeerNames&) = delete;

    // Asks for `address`'s name; `named` runs once with the outcome. False
    // when too many wait already: `named` never runs.
    bool look_up(const boost::asio::ip::address& address, Named named);
    // Ends the channel: questions asked or waiting are given up, none of
    // their `named` runs.
    void close();

private:
    struct Channel;
    explicit PeerNames(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> channel_;
};

}  // namespace corvane_sync::share
