/*
 * These tests check how a private IPv4 address to listen on is chosen, in two layers. The first
 * feeds invented InterfaceEntry lists to ranked_candidates and routed_address_qualifies, and a
 * hand-linked ifaddrs list to interface_entries, so it needs neither privileges nor real links.
 * The second calls preferred_bind_ip and preferred_bind_addr_for_port in a forked child inside a
 * fresh network namespace, where describe turns the result into text that can travel back through
 * a pipe. Without root or a working `ip` command the second layer skips itself, so a passing run
 * may have covered the first layer only.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.hpp"

#include "corvane_sync_server/network.hpp"
#include "network/interfaces.hpp"

extern char** environ;

namespace {

using namespace test_support;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using corvane_sync_server::network::preferred_bind_addr_for_port;
using corvane_sync_server::network::preferred_bind_ip;
using corvane_sync_server::network::detail::InterfaceEntry;
using corvane_sync_server::network::detail::ranked_candidates;
using corvane_sync_server::network::detail::routed_address_qualifies;

// ---------------------------------------------------------------------------
// The ranking, on made-up interface lists.

constexpr unsigned up_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Builds an entry that is up and neither loopback nor point-to-point unless the caller passes
// other flags, so by default only name and address decide. The name is always set, even if empty;
// rows that need a missing name or address build InterfaceEntry directly.
InterfaceEntry ipv4(std::string name, const char* address, unsigned flags = up_flags) {
    return {std::move(name), flags, AF_INET, make_address_v4(address)};
}

// One row of the ranking table. Only the winner is compared, so the order of the runners-up is
// left to KeepsEveryQualifyingAddressInOrder.
struct RankCase {
    const char* what;
    std::vector<InterfaceEntry> entries;
    std::optional<const char*> expected;  // nullopt: no candidate at all
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RankCase. With it a failing row is reported by its description instead of a dump of the object's
// bytes.
void PrintTo(const RankCase& c, std::ostream* os) { *os << c.what; }

class Ranking : public testing::TestWithParam<RankCase> {};

// The expected address is parsed and compared as an address, so a mismatch can't come from text
// formatting.
TEST_P(Ranking, ChoosesTheExpectedAddress) {
    const RankCase& c = GetParam();
    const auto ranked = ranked_candidates(c.entries);
    if (!c.expected) {
        // The streamed message is evaluated only when the check fails, which means the list is not
        // empty, so front() is valid there.
        EXPECT_TRUE(ranked.empty()) << "chose " << ranked.front().address;
        // Leaving here keeps the code below from dereferencing an empty `expected`.
        return;
    }
    // This has to be an ASSERT: going on with an empty list would call front() on it.
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().address, make_address_v4(*c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranking,
    testing::Values(
        RankCase{"a virtual bridge is excluded by name even with the higher address",
                 {ipv4("bridge100", "192.168.64.1"), ipv4("en0", "192.168.1.20")},
                 "192.168.1.20"},
        RankCase{"equal scores: the higher address wins", {ipv4("en0", "10.0.0.5"), ipv4("en5", "192.168.2.7")},
                 "192.168.2.7"},
        RankCase{"addresses compare as numbers, not text", {ipv4("en1", "192.168.1.3"), ipv4("en0", "192.168.1.20")},
                 "192.168.1.20"},
        RankCase{"wired beats wireless", {ipv4("wlan0", "192.168.1.30"), ipv4("en0", "192.168.1.20")},
                 "192.168.1.20"},
        RankCase{"eth counts as wired", {ipv4("wlan0", "192.168.1.30"), ipv4("eth1", "10.0.0.1")}, "10.0.0.1"},
        RankCase{"capitals are lowered before scoring", {ipv4("wlan0", "192.168.1.30"), ipv4("EN0", "192.168.1.20")},
                 "192.168.1.20"},
        RankCase{"wi counts as wireless", {ipv4("x0", "192.168.1.1"), ipv4("wifi0", "10.0.0.1")}, "10.0.0.1"},
        RankCase{"wlo1 is wireless, not loopback", {ipv4("wlo1", "192.168.0.9")}, "192.168.0.9"},
        RankCase{"an unknown name beats a br bridge", {ipv4("br0", "192.168.9.9"), ipv4("x0", "192.168.1.1")},
                 "192.168.1.1"},
        RankCase{"a br bridge is still a candidate", {ipv4("br-lan", "192.168.1.1")}, "192.168.1.1"},
        RankCase{"empty and one-letter names score as unknown",
                 {ipv4("br0", "192.168.1.200"), ipv4("", "10.0.0.1"), ipv4("e", "10.0.0.2")}, "10.0.0.2"},
        RankCase{"172.15 and 172.32 are not private", {ipv4("en0", "172.15.0.1"), ipv4("en1", "172.32.0.1")},
                 std::nullopt},
        RankCase{"172.31.255.254 is private", {ipv4("en0", "172.32.0.1"), ipv4("wlan0", "172.31.255.254")},
                 "172.31.255.254"},
        RankCase{"172.16.0.1 is private", {ipv4("en0", "172.15.0.1"), ipv4("wlan0", "172.16.0.1")}, "172.16.0.1"},
        RankCase{"link-local, shared and public space are not private",
                 {ipv4("en0", "169.254.10.10"), ipv4("en1", "100.64.0.1"), ipv4("en2", "8.8.8.8"),
                  ipv4("en3", "127.0.0.1")},
                 std::nullopt},
        RankCase{"up but without an IPv4 address",
                 {InterfaceEntry{"en0", up_flags, AF_INET6, std::nullopt},
                  InterfaceEntry{"en0", up_flags, AF_UNSPEC, std::nullopt}},
                 std::nullopt},
        RankCase{"an entry without a name", {InterfaceEntry{std::nullopt, up_flags, AF_INET, make_address_v4("10.0.0.1")}},
                 std::nullopt},
        RankCase{"point-to-point with a private address",
                 {ipv4("en0", "10.0.0.1", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT), ipv4("wlan0", "10.0.0.3")},
                 "10.0.0.3"},
        RankCase{"down", {ipv4("en0", "192.168.1.20", up_flags & ~unsigned{IFF_UP}), ipv4("x0", "10.0.0.1")},
                 "10.0.0.1"},
        RankCase{"the loopback flag excludes whatever the name",
                 {ipv4("en0", "192.168.1.20", IFF_UP | IFF_LOOPBACK), ipv4("x0", "10.0.0.1")}, "10.0.0.1"},
        RankCase{"an invalid lead byte hides the en prefix",
                 {ipv4("\xff" "en0", "192.168.1.50"), ipv4("wlan0", "192.168.1.10")}, "192.168.1.10"},
        RankCase{"invalid bytes after the prefix keep it",
                 {ipv4("EN\xc3", "10.0.0.1"), ipv4("wlan0", "192.168.1.10")}, "10.0.0.1"}),
    [](const testing::TestParamInfo<RankCase>& info) { return "case" + std::to_string(info.index); });

TEST(Ranking, ExcludedNamePrefixes) {
    // Any of them that slipped through would outrank the br9 candidate (score 2 over 1).
    for (const char* name : {"lo0", "LO", "lowpan0", "utun4", "tun0", "tap0", "ppp0", "ipsec0", "bridge0", "awdl0",
                             "llw0", "docker0", "veth1a2b", "vmnet8", "VMnet1", "Utun2"}) {
        SCOPED_TRACE(name);
        // The excluded name also gets the higher address, so neither score nor tie-break could
        // hide a missed exclusion. The size check below shows that the entry is dropped
        // altogether, not just ranked behind br9.
        const auto ranked = ranked_candidates(std::vector{ipv4(name, "192.168.200.1"), ipv4("br9", "10.0.0.1")});
        ASSERT_EQ(ranked.size(), 1u);
        EXPECT_EQ(ranked.front().address, make_address_v4("10.0.0.1"));
    }
}

TEST(Ranking, KeepsEveryQualifyingAddressInOrder) {
    const auto ranked = ranked_candidates(std::vector{
        ipv4("br0", "192.168.0.1"), ipv4("en0", "10.0.0.2"), ipv4("wlan0", "192.168.1.1"), ipv4("en1", "192.168.0.2"),
        ipv4("x0", "172.16.0.1")});
    std::vector<std::pair<std::int32_t, std::string>> got;
    for (const auto& c : ranked) got.emplace_back(c.score, c.address.to_string());
    const std::vector<std::pair<std::int32_t, std::string>> want{
        {4, "192.168.0.2"}, {4, "10.0.0.2"}, {3, "192.168.1.1"}, {2, "172.16.0.1"}, {1, "192.168.0.1"}};
    EXPECT_EQ(got, want);
}

// The address the route probe gives is served on only when it sits on a LAN
// link: never on a tunnel, whatever else the machine has.
TEST(RoutedAddress, ServedOnlyOnALanLink) {
    const unsigned tunnel_flags = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
    struct Case {
        const char* what;
        std::vector<InterfaceEntry> entries;
        bool served;
    };
    const Case cases[] = {
        {"a wired link", {ipv4("en0", "10.8.0.2")}, true},
        {"a wireless link, not loopback by its name", {ipv4("wlo1", "10.8.0.2")}, true},
        {"a tunnel by flags", {ipv4("en0", "10.8.0.2", tunnel_flags)}, false},
        {"a tunnel by name", {ipv4("utun4", "10.8.0.2")}, false},
        {"a tunnel by name, in capitals", {ipv4("UTUN4", "10.8.0.2")}, false},
        {"WireGuard by name", {ipv4("wg0", "10.8.0.2")}, false},
        {"WireGuard by name, in capitals", {ipv4("WG-home", "10.8.0.2")}, false},
        {"a container link", {ipv4("docker0", "10.8.0.2")}, false},
        {"a link that is down", {ipv4("en0", "10.8.0.2", up_flags & ~unsigned{IFF_UP})}, false},
        {"a nameless entry", {InterfaceEntry{std::nullopt, up_flags, AF_INET, make_address_v4("10.8.0.2")}}, false},
        {"on no interface at all", {ipv4("en0", "192.168.1.20")}, false},
        {"the same address on a LAN link and on a tunnel",
         {ipv4("en0", "10.8.0.2"), ipv4("utun4", "10.8.0.2", tunnel_flags)}, false},
        {"only another address on a tunnel", {ipv4("en0", "10.8.0.2"), ipv4("utun4", "10.8.0.3", tunnel_flags)}, true},
        {"an IPv6 entry of the tunnel's name does not count",
         {ipv4("en0", "10.8.0.2"), InterfaceEntry{"utun4", tunnel_flags, AF_INET6, std::nullopt}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(routed_address_qualifies(c.entries, make_address_v4("10.8.0.2")), c.served);
    }
}

// The copy out of a getifaddrs list keeps the order and tells the entries apart.
TEST(InterfaceEntries, CopiesTheSystemList) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // s_addr is kept in network byte order, hence htonl. The bytes C0 A8 01 14 read 192, 168, 1,
    // 20.
    v4.sin_addr.s_addr = htonl(0xC0A80114);  // 192.168.1.20
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;

    char en0[] = "en0";
    char utun4[] = "utun4";
    // Nodes hold raw pointers to the sockaddrs, names and following nodes, all locals that outlive
    // the call to interface_entries. The names are char arrays because ifa_name is not const.
    auto node = [](ifaddrs* next, char* name, unsigned flags, void* address) {
        ifaddrs n{};
        n.ifa_next = next;
        n.ifa_name = name;
        n.ifa_flags = flags;
        n.ifa_addr = static_cast<sockaddr*>(address);
        return n;
    };
    // The list is linked from its tail, since a node needs the address of its successor. Walked
    // from `inet` the order is inet, inet6, no_address, no_name, which the indexes below rely on.
    ifaddrs no_name = node(nullptr, nullptr, up_flags, &v4);
    ifaddrs no_address = node(&no_name, utun4, IFF_UP | IFF_POINTOPOINT, nullptr);
    ifaddrs inet6 = node(&no_address, en0, IFF_UP, &v6);
    ifaddrs inet = node(&inet6, en0, up_flags, &v4);

    const auto entries = corvane_sync_server::network::detail::interface_entries(&inet);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "en0");
    EXPECT_EQ(entries[0].flags, up_flags);
    EXPECT_EQ(entries[0].family, AF_INET);
    EXPECT_EQ(entries[0].ipv4, make_address_v4("192.168.1.20"));
    EXPECT_EQ(entries[1].family, AF_INET6);
    EXPECT_FALSE(entries[1].ipv4);
    EXPECT_EQ(entries[2].name, "utun4");
    // A node with a null ifa_addr is still copied, with AF_UNSPEC as its family, and keeps its
    // name and flags.
    EXPECT_EQ(entries[2].family, AF_UNSPEC);
    EXPECT_EQ(entries[2].flags, unsigned{IFF_UP | IFF_POINTOPOINT});
    // A null ifa_name becomes an empty optional, which stays distinct from an empty name, and the
    // address is still read.
    EXPECT_FALSE(entries[3].name);
    EXPECT_EQ(entries[3].ipv4, make_address_v4("192.168.1.20"));
}

// ---------------------------------------------------------------------------
// The real choice, inside network namespaces built for the test. Nothing here
// touches the machine's own namespace: links, addresses and routes are all
// made with `ip -n NS`, and the code under test runs in a child that has
// joined the namespace.

std::string describe(const corvane_sync_server::Result<address_v4>& r) {
    // The cause is reported only as present or absent, as its text could differ between systems.
    // The parentheses are needed because ?: binds more loosely than +.
    if (r) return "ok " + r->to_string();
    return "error " + r.error().message() + (r.error().cause() ? " (with cause)" : " (no cause)");
}

// Unlike the overload above, this one leaves out the cause, so the expected errors for the port
// variant have no suffix.
std::string describe(const corvane_sync_server::Result<boost::asio::ip::tcp::endpoint>& r) {
    if (!r) return "error " + r.error().message();
    return "ok " + r->address().to_string() + ":" + std::to_string(r->port());
}

// Gives each test its own namespace. A GTEST_SKIP in SetUp also skips the test body, so bodies can
// use ns_ without checking it.
class InNamespace : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (!ip_available()) GTEST_SKIP() << "needs the `ip` command (iproute2)";
        static int counter = 0;
        // The process id and the counter keep names apart between concurrent runs and between
        // tests of one run.
        ns_.emplace("corvane-net-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        const auto created = ns_->create();
        if (created.status != 0) GTEST_SKIP() << "`ip netns add` failed: " << created.output;
        // Bring loopback up so the walk meets a real loopback entry too.
        ns_->ip({"link", "set", "lo", "up"});
    }
    // Deletes the namespace through the destructor of NetNamespace. After an early skip ns_ is
    // empty and this does nothing; after a failed create() the destructor has nothing to delete.
    void TearDown() override { ns_.reset(); }

    std::optional<NetNamespace> ns_;
};

TEST_F(InNamespace, PrefersTheLanInterfaceOverAVirtualBridge) {
    // A fatal failure inside link() only returns from the helper that raised it; the wrapper is
    // what ends the test. Here the bridge has the higher address, so only its name can make it
    // lose.
    ASSERT_NO_FATAL_FAILURE(ns_->link("bridge100", "192.168.64.1/24"));
    ASSERT_NO_FATAL_FAILURE(ns_->link("en0", "192.168.1.20/24"));

    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_ip()); }), "ok 192.168.1.20");
    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_addr_for_port(41324)); }), "ok 192.168.1.20:41324");
}

// With only a VPN left, the default route goes through the tunnel: its
// address is not shared into.
TEST_F(InNamespace, TheRoutedAddressOfATunnelIsRefused) {
    // The link is really a veth, not a point-to-point device, so it is the utun name that rules it
    // out, both as a candidate and as the routed address.
    ASSERT_NO_FATAL_FAILURE(ns_->link("utun4", "10.8.0.2/24"));
    ASSERT_NO_FATAL_FAILURE(ns_->ip({"route", "add", "default", "dev", "utun4"}));

    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_ip()); }),
              "error No private LAN IPv4 address is available (no cause)");
    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_addr_for_port(41324)); }),
              "error No private LAN IPv4 address is available");
}

TEST_F(InNamespace, WithoutARouteTheProbeFails) {
    // A link-local address is no candidate, and the /16 brings only a route to its own subnet.
    // With no default route the probe has nothing to follow, so the error carries a cause, unlike
    // a refusal.
    ASSERT_NO_FATAL_FAILURE(ns_->link("en0", "169.254.10.10/16"));

    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_ip()); }),
              "error failed to determine default IPv4 route (with cause)");
    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_addr_for_port(41324)); }),
              "error failed to determine default IPv4 route");
}

TEST_F(InNamespace, ARoutedAddressOutsidePrivateSpaceIsRefused) {
    // Carrier-grade NAT space: routable, but not a LAN the phone shares.
    ASSERT_NO_FATAL_FAILURE(ns_->link("en0", "100.64.0.5/10"));
    // The default route lets the probe succeed with 100.64.0.5. Since en0 is an acceptable link
    // name, the refusal must come from the address range.
    ASSERT_NO_FATAL_FAILURE(ns_->ip({"route", "add", "default", "dev", "en0"}));

    EXPECT_EQ(ns_->run_inside([] { return describe(preferred_bind_ip()); }),
              "error No private LAN IPv4 address is available (no cause)");
}

}  // namespace
