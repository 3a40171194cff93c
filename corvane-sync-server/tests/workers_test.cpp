// The threads runs are lent: named, taken in turn, and joined by a deadline
// even when a task never returns.

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_sync_server/workers.hpp"
#include "support.hpp"

using corvane_sync_server::server::Workers;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Posts a task to the executor and blocks on its future, so the name is read on the thread that
// ran it. Calling this from an executor's only thread would deadlock. Linux limits a thread name
// to 16 bytes with its terminating null, so the buffer holds any name whole.
std::string name_of_thread_running(Workers::Executor ex) {
    return asio::post(ex, asio::use_future([] {
               char name[16] = {};
               pthread_getname_np(pthread_self(), name, sizeof name);
               return std::string(name);
           }))
        .get();
}

TEST(Workers, NamedLanesInTurnAndAPromptJoinWhenIdle) {
    const std::size_t before = test_support::threads_of_this_process();
    // Held in an optional so that reset() can run the destructor mid-test and the threads be
    // counted afterwards.
    std::optional<Workers> workers(std::in_place, 3, 2);
    EXPECT_EQ(workers->lane_count(), 3u);
    // Three lanes plus two blocking threads make five.
    EXPECT_EQ(test_support::threads_of_this_process(), before + 5);

    std::vector<std::string> lanes;
    // Each call waits for its answer before asking for the next lane; the fourth, i = 3, wraps
    // round to lane 0.
    for (int i = 0; i < 6; ++i) lanes.push_back(name_of_thread_running(workers->next_lane()));
    EXPECT_EQ(lanes, (std::vector<std::string>{"sync-lane-0", "sync-lane-1", "sync-lane-2", "sync-lane-0", "sync-lane-1",
                                               "sync-lane-2"}));
    const std::string blocking = name_of_thread_running(workers->blocking());
    // Either of the two blocking threads may pick the task up, so both names pass.
    EXPECT_TRUE(blocking == "sync-block-0" || blocking == "sync-block-1") << blocking;

    const auto asked = Clock::now();
    EXPECT_TRUE(workers->join(asked + 30s));
    EXPECT_LT(Clock::now() - asked, 5s) << "idle threads should end at once";
    EXPECT_TRUE(workers->joined());
    EXPECT_EQ(test_support::threads_of_this_process(), before);
    EXPECT_TRUE(workers->join(Clock::now())) << "a second join finds them all ended";
    workers.reset();
    EXPECT_EQ(test_support::threads_of_this_process(), before);
}

// A blocking task that never returns (a stat on a drive that stopped
// answering) must not keep the program from quitting: the join gives up on
// it at its deadline, and the thread ends by itself once its task returns.
TEST(Workers, JoinLeavesAStuckTaskBehindAtItsDeadline) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    // The task keeps its own reference, so the gate outlives this test body if an assertion
    // returns early.
    auto gate = std::make_shared<Gate>();
    const std::size_t before = test_support::threads_of_this_process();
    Workers workers(2, 1);
    asio::post(workers.blocking(), [gate] {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    });
    {
        std::unique_lock lock(gate->mutex);
        // Join only once the task is running and stuck; the wait releases the mutex, which lets
        // the task set entered.
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
    }

    const auto deadline = Clock::now() + 300ms;
    EXPECT_FALSE(workers.join(deadline));
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now(), deadline + 5s) << "the join waited for the stuck task";
    // Of three threads, the two idle lanes have ended.
    EXPECT_EQ(test_support::threads_of_this_process(), before + 1) << "only the stuck thread should be left";

    {
        std::lock_guard lock(gate->mutex);
        // Set under the mutex, so the change can't slip between the task's check and its sleep and
        // lose the wakeup.
        gate->open = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(workers.join(Clock::now() + 30s)) << "the thread left behind should end once its task returns";
}

}  // namespace
