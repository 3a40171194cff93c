#pragma once
// What the host's tests share: a runtime, temporary folders, child programs
// and network namespaces of their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

// Child programs and network namespaces, shared with the library's tests.
#include "netns.hpp"

namespace host_test {

// A multi-threaded runtime for the life of a test.
class Runtime {
public:
    explicit Runtime(int threads = 3);
    ~Runtime();
    boost::asio::io_context& ctx() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return root_; }
    std::string str() const { return root_.native(); }
    // Writes a file, creating its folders.
    void file(std::string_view relative, std::string_view content);

private:
    std::filesystem::path root_;
};

using test_support::CommandResult;
using test_support::NetNamespace;
using test_support::run_command;

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();


// Why tests that need their own namespaces cannot run here, or "".
std::string namespace_skip_reason();
// A namespace name no other test of any running program uses.
std::string namespace_name();

// A test in a network namespace of its own, loopback up; skipped (with the
// reason) where namespaces can't be made.
class InNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = namespace_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        const auto made = ns.create();
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_NO_FATAL_FAILURE(ns.ip({"link", "set", "lo", "up"}));
    }
    NetNamespace ns{namespace_name()};
};

}  // namespace host_test
