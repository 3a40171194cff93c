#pragma once
// What the host's tests share: a runtime, temporary folders, child programs,
// network namespaces and addresses for server runs of their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Child programs, network namespaces and server runs, shared with the
// library's tests.
#include "netns.hpp"
#include "run_rig.hpp"

namespace host_test {

// A multi-threaded runtime for the life of a test.
using test_support::Runtime;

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

// A test in a network namespace of its own, loopback up, the share's port
// never given to a client's outgoing connection; skipped (with the reason)
// where namespaces can't be made.
class InNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = namespace_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        const auto made = ns.create();
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_NO_FATAL_FAILURE(ns.ip({"link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(ns.reserve_port(41324));
    }
    NetNamespace ns{namespace_name()};
};

}  // namespace host_test
