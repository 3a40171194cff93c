#pragma once
// The private LAN address the server listens on.

#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::network {

// The best private IPv4 address of this machine's LAN interfaces.
Result<boost::asio::ip::address_v4> preferred_bind_ip();

// That address with the given port.
Result<boost::asio::ip::tcp::endpoint> preferred_bind_addr_for_port(std::uint16_t port);

}  // namespace corvane_sync_server::network
