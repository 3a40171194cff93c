#pragma once
// The open connections of one run, so that shutdown can ask each of them to
// finish and wait until all have, and so that one run holds a bounded number
// of them without a peer that asks nothing keeping the others out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_sync_server/oneshot.hpp"
#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

// One connection's side of the registry. Both calls may come from any
// thread; implementations hop onto their own strand.
class Connection {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Connection() = default;
    // Finish the request in progress, if any, take no new one, then close.
    // With no request in progress the connection closes at once.
    virtual void request_shutdown() = 0;
    // Close the socket now: no answer is finished, nothing is drained.
    // Pending operations end with an error and the connection's task ends
    // as soon as any handler it is running returns.
    virtual void abort() = 0;

    // Called by the connection itself, on its own strand. From `answering`
    // to `answered` it has a response in progress (being made or sent), and
    // a full run may not close it to make room. `answering` is false when
    // the run closed it for room already: it takes nothing more.
    bool answering();
    void answered();

private:
    friend class ConnectionSet;
    enum State : int { waiting, busy, evicted };
    std::atomic<int> state_{waiting};
    // When it last completed a request, or else when it came.
    std::atomic<Clock::rep> quiet_since_{Clock::now().time_since_epoch().count()};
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

    enum class Admission {
        refused,   // the caller closes the socket at once
        admitted,
        crowded,   // admitted to a run above 3/4 of its cap
    };
    // Registers a connection from `peer` (its address). A run that already
    // holds its cap closes one with no response in progress to make room:
    // of the address holding the most such connections, the one that has
    // gone longest without completing a request. Refused when every
    // connection has a response in progress, or the run was aborted. If
    // shutdown already began the connection is told at once.
    [[nodiscard]] Admission add(const std::shared_ptr<Connection>& c, const std::string& peer = {});
    // Puts `next` in the place of `previous` (the same socket changing hands,
    // as when the first bytes turn out to be HTTP/2); never refused. A
    // shutdown or abort already under way reaches `next` too, and so does
    // the closing of `previous` to make room.
    void replace(const std::shared_ptr<Connection>& previous, const std::shared_ptr<Connection>& next);
    void remove(const std::shared_ptr<Connection>& c);

    // Asks every connection, now and later added, to shut down.
    void shutdown_all();
    // Aborts every connection now, and refuses later ones.
    void abort_all();

    // Completes once every connection task has ended.
    boost::asio::awaitable<void> wait_empty();

    std::size_t max_connections() const { return max_connections_; }
    // Connections registered now.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    // With the lock held: takes the connection to close for room out of the
    // set, or none when every one has a response in progress.
    std::shared_ptr<Connection> take_room();

    const std::size_t max_connections_;
    const std::size_t max_per_peer_;
    std::unordered_map<std::string, std::size_t> per_peer_;
    mutable std::mutex mutex_;
    // Each live connection, with its peer's address.
    std::unordered_map<std::shared_ptr<Connection>, std::string> live_;
    std::size_t tasks_ = 0;
    bool shutting_down_ = false;
    bool aborted_ = false;
    std::optional<oneshot::Sender<bool>> emptied_;
};

}  // namespace corvane_sync_server::server
