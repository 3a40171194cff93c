#pragma once
// The threads runs of the server serve on: made once by the embedding
// program and lent to every run, so that starting and ending a run makes and
// joins no thread, and the joining happens where the program chooses, not on
// its async runtime.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvane_sync_server::server {

// Connection lanes (one event loop per thread: a connection lives on one
// lane for its whole life, so it needs no strand and its completions never
// hop between threads) and a small pool for work that blocks (scans), each
// thread named when it starts ("sync-lane-N", "sync-block-N").
//
// Every run that was lent these must have ended before they are joined or
// destroyed; runs never stop them.
class Workers {
public:
    using Executor = boost::asio::io_context::executor_type;

    // `lanes` connection lanes (0: one per core, at least two) and
    // `blocking_threads` threads for blocking work (at least one).
    explicit Workers(unsigned lanes = 0, unsigned blocking_threads = 2);
    // Joins, if that was not done, giving the threads a second to end.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The lane for the next connection, in turn. Safe from any thread.
    Executor next_lane();
    // Where work that may block for long goes.
    Executor blocking();
    std::size_t lane_count() const { return lanes_.size(); }

    // Stops every loop (what is still queued is dropped, not run) and joins
    // the threads that end by `deadline`. A thread still busy then (say, in
    // a stat on a drive that no longer answers) is detached, so that the
    // process can still quit; it ends by itself once its task returns.
    // True when every thread has ended. Calling it again waits, up to the
    // new deadline, for the threads detached before.
    //
    // Never call it on one of these threads: a thread can't join itself.
    // (One that tries is told false, and that thread is detached.)
    bool join(std::chrono::steady_clock::time_point deadline);
    // True once join was called: the loops no longer run anything.
    bool joined() const;

private:
    struct Loop;
    struct Ending;

    void start(const std::shared_ptr<Loop>& loop, std::string name);

    std::vector<std::shared_ptr<Loop>> lanes_;
    std::shared_ptr<Loop> blocking_;
    std::shared_ptr<Ending> ending_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};

    std::mutex join_mutex_;
    std::atomic<bool> joined_{false};
};

}  // namespace corvane_sync_server::server
