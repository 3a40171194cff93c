#include "corvane_sync_server/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <string>

#include <boost/asio/executor_work_guard.hpp>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync_server::server {

namespace asio = boost::asio;

// One event loop, kept running by its guard until it is stopped.
struct Workers::Loop {
    explicit Loop(int concurrency) : context(concurrency), guard(context.get_executor()) {}
    void stop() {
        guard.reset();
        context.stop();
    }
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

// Which threads have ended. Shared with the threads themselves, so that one
// detached at the join can still say so, whenever it ends, after the
// Workers are gone.
struct Workers::Ending {
    explicit Ending(std::size_t threads) : ended(threads, false) {}
    void mark(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            ended[index] = true;
            ++count;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> ended;
    std::size_t count = 0;
};

namespace {

// A task that throws must not take the thread, and every run's connections
// on it, down with it: the loop goes on with its other work.
void run_loop(asio::io_context& context, const std::string& name) {
    while (true) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log::server().error("a task on {} failed: {}", name, e.what());
        } catch (...) {
            log::server().error("a task on {} failed", name);
        }
    }
}

}  // namespace

Workers::Workers(unsigned lanes, unsigned blocking_threads) {
    if (lanes == 0) lanes = std::max(2u, std::thread::hardware_concurrency());
    blocking_threads = std::max(1u, blocking_threads);
    for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_shared<Loop>(1));
    blocking_ = std::make_shared<Loop>(static_cast<int>(blocking_threads));
    ending_ = std::make_shared<Ending>(lanes + blocking_threads);
    try {
        for (unsigned i = 0; i < lanes; ++i) start(lanes_[i], "sync-lane-" + std::to_string(i));
        for (unsigned i = 0; i < blocking_threads; ++i) start(blocking_, "sync-block-" + std::to_string(i));
    } catch (...) {
        // The threads already started go with the loops they run.
        join(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        throw;
    }
}

Workers::~Workers() {
    if (!joined()) join(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

void Workers::start(const std::shared_ptr<Loop>& loop, std::string name) {
    const std::size_t index = threads_.size();
    threads_.emplace_back([loop = loop, ending = ending_, index, name = std::move(name)]() mutable {
        // Named before it runs anything, so that every task of ours shows
        // under our name.
        pthread_setname_np(pthread_self(), name.c_str());
        run_loop(loop->context, name);
        // What the loop still held goes before the thread says it ended.
        loop.reset();
        ending->mark(index);
    });
}

Workers::Executor Workers::next_lane() {
    return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->context.get_executor();
}

Workers::Executor Workers::blocking() { return blocking_->context.get_executor(); }

// Read without the join's lock: a run that starts asks, and must not wait
// for a join under way.
bool Workers::joined() const { return joined_.load(); }

bool Workers::join(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard join_lock(join_mutex_);
    if (!joined_.exchange(true)) {
        for (auto& lane : lanes_) lane->stop();
        blocking_->stop();
    }

    const auto self = std::this_thread::get_id();
    const bool on_own_thread =
        std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
    std::vector<bool> ended;
    {
        std::unique_lock lock(ending_->mutex);
        // The calling thread, if it is one of ours, can't end while it waits.
        const std::size_t awaited = threads_.size() - (on_own_thread ? 1 : 0);
        ending_->changed.wait_until(lock, deadline, [&] { return ending_->count >= awaited; });
        ended = ending_->ended;
    }

    bool all = true;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        std::thread& t = threads_[i];
        if (!t.joinable()) {
            // Detached by an earlier join: ended or not, it is no longer ours to join.
            all = all && ended[i];
            continue;
        }
        if (ended[i] && t.get_id() != self) {
            t.join();
        } else {
            t.detach();
            all = false;
        }
    }
    return all;
}

}  // namespace corvane_sync_server::server
