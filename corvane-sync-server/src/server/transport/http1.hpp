#pragma once
// One accepted connection: tells HTTP/1.1 from HTTP/2 by the first bytes and
// serves it. This file and the head reader (http1_head.cpp) are the only ones
// that instantiate Beast; they are slow to compile, so they change rarely and
// hold nothing but moving bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/routes/message.hpp"
#include "server/transport/connections.hpp"
#include "server/transport/options.hpp"

namespace corvane_sync_server::server {

// The socket's executor must be the connection's own strand. The connection
// is registered in `connections` from its first byte; when the set can't
// make room for it (or was aborted) the socket is closed at once. On
// shutdown a connection with no request in progress closes at once; a
// request in progress is answered first, unless its peer stops taking the
// answer (`options.send_stall_timeout`). Returns once the connection is
// closed.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, RequestHandler handler,
                                              ConnectionSet& connections, ConnectionOptions options = {});

}  // namespace corvane_sync_server::server
