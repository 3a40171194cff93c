#pragma once
// Fixtures built in a fresh temporary folder per test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace test_support {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::string str() const { return root_.native(); }

    // Writes a file (creating its folders) and returns its full path.
    std::filesystem::path file(std::string_view relative, std::string_view content = "data");
    std::filesystem::path dir(std::string_view relative);
    // A symbolic link at `relative` whose target is taken as written.
    std::filesystem::path link(std::string_view relative, const std::filesystem::path& target);
    // Sets the modification time of a file, in seconds and nanoseconds.
    void set_mtime(std::string_view relative, long long seconds, long nanoseconds = 0);

private:
    std::filesystem::path root_;
};

// State a test waits for while other threads change it: they call notify()
// after each change, and wait() wakes on that, not on a timer.
class Watch {
public:
    void notify();
    // True once `done` holds; false when `limit` passed first.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Waits until the file at `path` exists and holds at least one byte, woken
// by the file system's change notices; false when `limit` passed first.
// For files another program writes, such as a download in progress.
bool wait_for_bytes(const std::filesystem::path& path, std::chrono::milliseconds limit);

// The threads of this process now, as the kernel lists them.
std::size_t threads_of_this_process();

// Bytes that differ from position to position, so a chunk sent twice, lost
// or out of order shows.
std::string patterned_bytes(std::size_t size, std::uint32_t seed = 2463534242u);

// Captures the messages of one module's logger at debug level while alive.
class LogCapture {
public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    std::vector<std::string> messages() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::sink_ptr> saved_;
    std::string target_;
};

}  // namespace test_support
