#pragma once
// The names phones go by on the LAN, for the console's card. The name
// server the system uses is asked for the phone address's PTR record over
// UDP, asynchronously: nothing waits on it, an answer that does not come
// within a moment is given up, and anything but a plain host name is
// dropped.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane_sync::share {

// The first name server named in the text of a resolv.conf, on port 53.
std::optional<boost::asio::ip::udp::endpoint> first_name_server(std::string_view resolv_conf);

// The question for `address`'s PTR record ("4.3.2.1.in-addr.arpa"; nibbles
// under "ip6.arpa" for IPv6) as a DNS query message with the given id.
std::string ptr_query(const boost::asio::ip::address& address, unsigned short id);

// The host name in an answer to the query with `id`, without its final dot;
// nothing when the message is not that answer, holds no PTR record, or the
// name has characters no host name has.
std::optional<std::string> ptr_answer(std::string_view message, unsigned short id);

// Asks `server` for `address`'s name and waits at most `patience` for it.
boost::asio::awaitable<std::optional<std::string>> reverse_lookup(boost::asio::ip::address address,
                                                                  boost::asio::ip::udp::endpoint server,
                                                                  std::chrono::milliseconds patience);

}  // namespace corvane_sync::share
