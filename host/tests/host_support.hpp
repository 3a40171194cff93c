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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

struct CommandResult {
    int status = -1;  // exit code, or -1 when it did not run or exit
    std::string output;  // standard output
};
// Runs a program (looked up in PATH) and collects its standard output.
CommandResult run_command(const std::vector<std::string>& args);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();

// Waits until `done` holds or the deadline passes; true when it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline);

// Why tests that need their own namespaces cannot run here, or "".
std::string namespace_skip_reason();

// A network namespace for the life of the object; links and addresses are
// made with `ip -n NAME`, never in the machine's own namespace.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Empty when the namespace exists, else what went wrong.
    const std::string& error() const { return error_; }
    // `ip -n NAME args...`; appends to error() when it fails.
    bool ip(std::vector<std::string> args);
    // A veth pair with both ends here and up; `name` carries the address.
    bool link(const std::string& name, const std::string& address_with_prefix);
    // Runs `body` in a forked child that joined the namespace and returns what
    // it returned, or how the child failed.
    std::string run_inside(const std::function<std::string()>& body) const;

private:
    std::string name_;
    std::string error_;
    bool created_ = false;
};

}  // namespace host_test
