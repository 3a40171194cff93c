// Our threads by name: parts that start theirs unnamed get our name through
// the scope they are built in, and the check at quit and relaunch sees
// those still running and nothing else.

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "own_threads.hpp"

namespace shell = corvane_sync::shell;

namespace {

std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::string name_on(boost::asio::thread_pool& pool) {
    std::promise<std::string> name;
    boost::asio::post(pool, [&name] { name.set_value(this_thread_name()); });
    return name.get_future().get();
}

// A thread that runs until told to end.
struct Parked {
    std::latch go{1};
    std::promise<std::string> id;
    std::thread thread;
    explicit Parked(const char* name) : thread([this, name] {
        if (name) shell::name_this_thread(name);
        id.set_value(std::to_string(::gettid()));
        go.wait();
    }) {}
    std::string tid() { return id.get_future().get(); }
    void end() {
        go.count_down();
        thread.join();
    }
};

}  // namespace

TEST(OwnThreads, APoolBuiltInTheScopeCarriesItsNameAndTheStarterGetsItsOwnBack) {
    const std::string own = this_thread_name();
    std::optional<boost::asio::thread_pool> inside;
    {
        const shell::NameNewThreads named("sync-test-pool");
        inside.emplace(2);
    }
    EXPECT_EQ(this_thread_name(), own);
    boost::asio::thread_pool after(1);

    // Both threads of the pool, each held until the other has answered too.
    std::latch both(2);
    std::promise<std::string> first, second;
    boost::asio::post(*inside, [&] { both.arrive_and_wait(); first.set_value(this_thread_name()); });
    boost::asio::post(*inside, [&] { both.arrive_and_wait(); second.set_value(this_thread_name()); });
    EXPECT_EQ(first.get_future().get(), "sync-test-pool");
    EXPECT_EQ(second.get_future().get(), "sync-test-pool");
    EXPECT_EQ(name_on(after), own);
    inside->join();
    after.join();
}

TEST(OwnThreads, TheCheckNamesOursStillRunningAndNothingOnceTheyAreJoined) {
    Parked ours("sync-parked");
    Parked foreign("pool-other");
    Parked unnamed(nullptr);
    const std::string tid = ours.tid();
    foreign.tid();
    unnamed.tid();

    const auto running = shell::own_threads_running(std::chrono::milliseconds(0));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0], "sync-parked (" + tid + ")");

    ::testing::internal::CaptureStderr();
    shell::report_own_threads_left("relaunch");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "threads of ours still running at relaunch: sync-parked (" + tid + ")\n");

    ours.end();
    // Just joined: the check waits out the moment the kernel still lists it.
    EXPECT_TRUE(shell::own_threads_running().empty());
    ::testing::internal::CaptureStderr();
    shell::report_own_threads_left("quit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    foreign.end();
    unnamed.end();
}
