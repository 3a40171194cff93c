#pragma once
// The open connections of one run, so that shutdown can ask each of them to
// finish and wait until all have.

#include <memory>
#include <mutex>
#include <unordered_set>

#include <optional>
#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/oneshot.hpp"

namespace corvane_sync_server::server {

class ConnectionSet;

// One connection's side of the registry.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish what is in progress, take no new request, then close. May be
    // called from any thread; implementations hop onto their own strand.
    virtual void request_shutdown() = 0;
};

class ConnectionSet {
public:
    ConnectionSet() = default;

    // Counts a connection task from before it is spawned until it has ended,
    // so that the run cannot finish while a task is still to start.
    void task_started();
    void task_finished();

    // Registers a connection; if shutdown already began it is told at once.
    void add(const std::shared_ptr<Connection>& c);
    void remove(const std::shared_ptr<Connection>& c);

    // Asks every connection, now and later added, to shut down.
    void shutdown_all();

    // Completes once every connection task has ended.
    boost::asio::awaitable<void> wait_empty();

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Connection>> live_;
    std::size_t tasks_ = 0;
    bool shutting_down_ = false;
    std::optional<oneshot::Sender<bool>> emptied_;
};

}  // namespace corvane_sync_server::server
