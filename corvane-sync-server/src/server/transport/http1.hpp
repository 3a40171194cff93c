#pragma once
// One accepted connection: tells HTTP/1.1 from HTTP/2 by the first bytes and
// serves it. This is the only file that instantiates Beast; it is slow to
// compile, so it changes rarely and holds nothing but moving bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/transport/connections.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// The socket's executor must be the connection's own strand.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, RequestHandler handler,
                                              ConnectionSet& connections);

}  // namespace corvane_sync_server::server
