/*
 * Picks the local IPv4 address to bind to, and pairs it with a port on request. The system's
 * interface list is copied into plain entries, and the first of the ranked candidates wins. With
 * nothing ranked, a connected datagram socket shows which source address the kernel would use, and
 * that address must pass a check against the same copied list. A failed system call ends the
 * search with an error built from its errno.
 */
#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane_sync_server/network.hpp"
#include "network/interfaces.hpp"

namespace corvane_sync_server::network {

namespace detail {

namespace {

using boost::asio::ip::address_v4;

constexpr std::string_view no_private_lan = "No private LAN IPv4 address is available";

// Takes errno as an argument so that it is read right after the failing call, before a Socket in
// the caller closes its descriptor on return and may overwrite it.
std::unexpected<Error> system_failure(const char* message, int errnum) {
    return std::unexpected(Error(message, Error::from_errno(errnum)));
}

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Owns one descriptor and closes it on every return from the route lookup. A negative one from a
// failed socket() is held but not closed. Copying is deleted because two owners would close the
// same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Address and port come in host byte order and are converted here, so callers pass plain numbers
// such as INADDR_ANY and 80.
sockaddr_in ipv4_socket_address(address_v4::uint_type address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    out.sin_port = htons(port);
    return out;
}

}  // namespace

std::vector<InterfaceEntry> interface_entries(const ifaddrs* list) {
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceEntry entry;
        if (it->ifa_name != nullptr) entry.name = std::string(it->ifa_name);
        entry.flags = it->ifa_flags;
        // ifa_addr may be null; the entry then keeps family 0 and an empty ipv4, so neither the
        // ranking nor the routed check matches it.
        if (it->ifa_addr != nullptr) {
            entry.family = it->ifa_addr->sa_family;
            if (entry.family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
                entry.ipv4 = address_v4(ntohl(in->sin_addr.s_addr));
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<InterfaceEntry>> list_interfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return system_failure("getifaddrs failed", errno);
    // The entries hold copies, so the list can be freed on return.
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    return interface_entries(list.get());
}

Result<address_v4> routed_private_address() {
    const Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return system_failure("failed to create route lookup socket", errno);

    const sockaddr_in any = ipv4_socket_address(INADDR_ANY, 0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return system_failure("failed to create route lookup socket", errno);
    }

    // A public resolver stands for "the internet": the kernel picks the route
    // and the source address it would use, without a packet leaving.
    const sockaddr_in resolver = ipv4_socket_address(0x08080808, 80);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) != 0) {
        return system_failure("failed to determine default IPv4 route", errno);
    }

    // Must follow connect(), which replaces the wildcard address from bind() with the source
    // address of the chosen route.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return system_failure("failed to read routed local address", errno);
    }

    if (local.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        const address_v4 address(ntohl(in->sin_addr.s_addr));
        if (is_private_ipv4(address)) return address;
    }
    return std::unexpected(Error(std::string(no_private_lan)));
}

}  // namespace detail

Result<boost::asio::ip::address_v4> preferred_bind_ip() {
    auto entries = detail::list_interfaces();
    if (!entries) return std::unexpected(std::move(entries.error()));

    const auto ranked = detail::ranked_candidates(*entries);
    if (!ranked.empty()) return ranked.front().address;

    // Nothing qualified: the private address the default route would use,
    // but only on a link that is itself a LAN. With only a VPN left, sharing
    // there would offer the library to the VPN's network, not to the phone.
    auto routed = detail::routed_private_address();
    if (!routed) return routed;
    if (!detail::routed_address_qualifies(*entries, *routed)) {
        return std::unexpected(Error(std::string(detail::no_private_lan)));
    }
    return routed;
}

Result<boost::asio::ip::tcp::endpoint> preferred_bind_addr_for_port(std::uint16_t port) {
    auto address = preferred_bind_ip();
    if (!address) return std::unexpected(std::move(address.error()));
    return boost::asio::ip::tcp::endpoint(*address, port);
}

}  // namespace corvane_sync_server::network
