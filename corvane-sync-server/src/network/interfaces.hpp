#pragma once
// The pieces of the address choice. The ranking is a pure function over plain
// interface entries, so every rule can be checked on a made-up interface list;
// the system calls only fill that list in or ask the routing table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "corvane_sync_server/error.hpp"

struct ifaddrs;

namespace corvane_sync_server::network::detail {

// One entry of the system's interface-address list, copied out of it.
struct InterfaceEntry {
    std::optional<std::string> name;  // raw bytes; need not be UTF-8
    unsigned flags = 0;               // IFF_* bits
    int family = 0;                   // address family; AF_UNSPEC (0) when the entry has no address
    std::optional<boost::asio::ip::address_v4> ipv4;  // the address when the family is AF_INET
};

struct Candidate {
    std::int32_t score;
    boost::asio::ip::address_v4 address;
};

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, nothing else.
bool is_private_ipv4(const boost::asio::ip::address_v4& address);

// The name read as UTF-8 (invalid sequences become U+FFFD), ASCII letters lowered.
std::string lowered_name(std::string_view raw);

// Loopback, tunnels, VPNs, bridges, peer-to-peer Wi-Fi and container or VM links.
bool has_excluded_prefix(std::string_view lowered);

// Wired first, then wireless, then anything else, bridges last.
std::int32_t interface_score(std::string_view lowered);

// The qualifying entries as candidates, best first: highest score, then highest address.
std::vector<Candidate> ranked_candidates(std::span<const InterfaceEntry> entries);

// Whether the address the routing table picked may be served on: only when
// every entry that carries it is of an interface that would qualify by its
// name and flags, and no WireGuard one either. A VPN tunnel (the route of
// a machine whose only other link is down) is never shared into.
bool routed_address_qualifies(std::span<const InterfaceEntry> entries, const boost::asio::ip::address_v4& address);

// Copies a getifaddrs list, in its order.
std::vector<InterfaceEntry> interface_entries(const ifaddrs* list);

// The system's interface list; fails with "getifaddrs failed".
Result<std::vector<InterfaceEntry>> list_interfaces();

// The local address the routing table picks for the public internet, if private.
// A connected datagram socket only selects a route; nothing is sent.
Result<boost::asio::ip::address_v4> routed_private_address();

}  // namespace corvane_sync_server::network::detail
