/*
 * Filters and ranks interface entries by flags, address and name, with no system calls and no
 * state kept between calls. An entry becomes a candidate only if its link, family, name and
 * address all pass, and its score then comes from the name alone. A separate check takes an
 * address chosen elsewhere and refuses it if an entry holding it fails, using a longer list of
 * excluded names. The prefixes are lowercase, so names are lowered before they are compared.
 */
#include <algorithm>
#include <array>
#include <utility>

#include <sys/socket.h>
#include <net/if.h>

#include "network/interfaces.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::network::detail {

namespace {

using boost::asio::ip::address_v4;

// Matched at the start of the name, so "bridge0" is dropped here while "br0" passes and gets the
// lowest score below.
constexpr std::array<std::string_view, 12> excluded_prefixes{
    "lo", "utun", "tun", "tap", "ppp", "ipsec", "bridge", "awdl", "llw", "docker", "veth", "vmnet",
};

constexpr std::array<std::pair<std::string_view, std::int32_t>, 5> scored_prefixes{{
    {"en", 4},
    {"eth", 4},
    {"wl", 3},
    {"wi", 3},
    {"br", 1},
}};
constexpr std::int32_t default_score = 2;

// An address on a link that is up, and neither loopback nor point-to-point.
constexpr unsigned required_flags = IFF_UP;
constexpr unsigned checked_flags = IFF_UP | IFF_LOOPBACK | IFF_POINTOPOINT;

// Names a tunnel may carry besides the excluded ones: the route probe must
// not land on a VPN, whatever flags its link shows.
constexpr std::array<std::string_view, 1> routed_excluded_prefixes{"wg"};

// Flags outside the mask are ignored, so a link that is also running or multicast passes; one that
// is up and point-to-point fails.
bool link_qualifies(const InterfaceEntry& entry) { return (entry.flags & checked_flags) == required_flags; }

bool in_block(const address_v4& address, address_v4::uint_type network, int prefix_length) {
    const address_v4::uint_type mask = ~address_v4::uint_type{0} << (32 - prefix_length);
    return (address.to_uint() & mask) == network;
}

std::optional<address_v4> qualifying_address(const InterfaceEntry& entry, std::string_view lowered) {
    if (!link_qualifies(entry)) return std::nullopt;
    if (entry.family != AF_INET || !entry.ipv4) return std::nullopt;
    if (has_excluded_prefix(lowered)) return std::nullopt;
    if (!is_private_ipv4(*entry.ipv4)) return std::nullopt;
    return entry.ipv4;
}

}  // namespace

bool is_private_ipv4(const address_v4& address) {
    return in_block(address, 0x0A000000, 8)          // 10.0.0.0/8
           || in_block(address, 0xAC100000, 12)      // 172.16.0.0/12
           || in_block(address, 0xC0A80000, 16);     // 192.168.0.0/16
}

std::string lowered_name(std::string_view raw) {
    std::string name = common::to_utf8_lossy(raw);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool has_excluded_prefix(std::string_view lowered) {
    return std::ranges::any_of(excluded_prefixes, [&](std::string_view p) { return lowered.starts_with(p); });
}

// The first matching prefix decides: "enp3s0" scores 4 and "wlan0" 3, while "usb0" matches none
// and gets 2, still above "br0" with 1.
std::int32_t interface_score(std::string_view lowered) {
    for (const auto& [prefix, score] : scored_prefixes) {
        if (lowered.starts_with(prefix)) return score;
    }
    return default_score;
}

std::vector<Candidate> ranked_candidates(std::span<const InterfaceEntry> entries) {
    std::vector<Candidate> candidates;
    for (const InterfaceEntry& entry : entries) {
        if (!entry.name) continue;
        const std::string lowered = lowered_name(*entry.name);
        if (auto address = qualifying_address(entry, lowered)) {
            candidates.push_back({interface_score(lowered), *address});
        }
    }
    // to_uint() reads the address in network byte order, so 192.168.1.20 ranks above 192.168.1.3.
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.address.to_uint() > b.address.to_uint();
    });
    return candidates;
}

// One unfit entry is enough to refuse: an address held by both "eth0" and "wg0" gives false,
// whichever is listed first. An address that no entry holds leaves carried false and is refused
// too.
bool routed_address_qualifies(std::span<const InterfaceEntry> entries, const address_v4& address) {
    bool carried = false;
    for (const InterfaceEntry& entry : entries) {
        if (entry.family != AF_INET || entry.ipv4 != address) continue;
        carried = true;
        // An address also held by a tunnel may be routed through the tunnel.
        if (!entry.name || !link_qualifies(entry)) return false;
        const std::string lowered = lowered_name(*entry.name);
        if (has_excluded_prefix(lowered)) return false;
        if (std::ranges::any_of(routed_excluded_prefixes, [&](std::string_view p) { return lowered.starts_with(p); })) {
            return false;
        }
    }
    return carried;
}

}  // namespace corvane_sync_server::network::detail
