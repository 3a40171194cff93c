#pragma once
// The open connections of one run, so that shutdown can ask each of them to
// finish and wait until all have, and so that one run holds a bounded number
// of them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_sync_server/oneshot.hpp"
#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

// One connection's side of the registry. Both calls may come from any
// thread; implementations hop onto their own strand.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish the request in progress, if any, take no new one, then close.
    // With no request in progress the connection closes at once.
    virtual void request_shutdown() = 0;
    // Close the socket now: no answer is finished, nothing is drained.
    // Pending operations end with an error and the connection's task ends
    // as soon as any handler it is running returns.
    virtual void abort() = 0;
};

// Closes with a reset rather than an orderly end: what is still queued in
// the kernel is dropped, not trickled out to a slow reader after the run has
// stopped serving it, and the peer learns at once that the answer was cut.
inline void close_with_reset(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

class ConnectionSet {
public:
    // The cap on live connections; by default `limits::max_connections`, or
    // less when the process may open few descriptors.
    explicit ConnectionSet(std::optional<std::size_t> max_connections = std::nullopt,
                           std::size_t max_per_peer = limits::max_connections_per_peer);

    // Counts a connection from `peer` (its address) from its accept until
    // its task has ended. False when that address already holds
    // `max_per_peer` connections: the caller closes the socket at once.
    [[nodiscard]] bool peer_arrived(const std::string& peer);
    void peer_left(const std::string& peer);

    // Counts a connection task from before it is spawned until it has ended,
    // so that the run cannot finish while a task is still to start.
    void task_started();
    void task_finished();

    // Registers a connection. False when the run already holds its cap of
    // connections or was aborted: the caller closes the socket at once. If
    // shutdown already began the connection is told at once.
    [[nodiscard]] bool add(const std::shared_ptr<Connection>& c);
    // Puts `next` in the place of `previous` (the same socket changing hands,
    // as when the first bytes turn out to be HTTP/2); never refused. A
    // shutdown or abort already under way reaches `next` too.
    void replace(const std::shared_ptr<Connection>& previous, const std::shared_ptr<Connection>& next);
    void remove(const std::shared_ptr<Connection>& c);

    // Asks every connection, now and later added, to shut down.
    void shutdown_all();
    // Aborts every connection now, and refuses later ones.
    void abort_all();

    // Completes once every connection task has ended.
    boost::asio::awaitable<void> wait_empty();

    std::size_t max_connections() const { return max_connections_; }

private:
    const std::size_t max_connections_;
    const std::size_t max_per_peer_;
    std::unordered_map<std::string, std::size_t> per_peer_;
    mutable std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Connection>> live_;
    std::size_t tasks_ = 0;
    bool shutting_down_ = false;
    bool aborted_ = false;
    std::optional<oneshot::Sender<bool>> emptied_;
};

}  // namespace corvane_sync_server::server
