#pragma once
// Server runs for tests, the library's and the host's: a runtime, addresses
// of the test's choosing, a run with its outcomes as futures, and a client
// that leaves a download in the middle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_sync_server/server.hpp"

namespace test_support {

// A multi-threaded runtime for the life of a test.
class Runtime {
public:
    explicit Runtime(int threads = 3) : guard_(ctx_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    boost::asio::io_context& ctx() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline boost::asio::ip::tcp::endpoint loopback(unsigned short port = 0) {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// An address choice that always gives `at`.
inline corvane_sync_server::server::AddressChooser always_at(boost::asio::ip::tcp::endpoint at) {
    return [at] { return corvane_sync_server::Result<boost::asio::ip::tcp::endpoint>(at); };
}

// The lanes and blocking pool the runs of a test program serve on, made once
// for the process as an embedding program makes them.
inline corvane_sync_server::server::Workers& shared_workers() {
    static corvane_sync_server::server::Workers workers;
    return workers;
}

// A run on `at`, its outcomes awaited from the start.
struct TestRun {
    TestRun(boost::asio::any_io_executor runtime, corvane_sync_server::server::ServerConfig config,
            boost::asio::ip::tcp::endpoint at, std::optional<std::chrono::milliseconds> listen_within = {},
            corvane_sync_server::server::Workers* workers = &shared_workers())
        : run(std::move(runtime), std::move(config), options_at(at, listen_within, workers)),
          listening(run.async_listening(boost::asio::use_future)),
          ended(run.async_ended(boost::asio::use_future)) {}
    // A run with options of the test's own; without workers, on the shared ones.
    TestRun(boost::asio::any_io_executor runtime, corvane_sync_server::server::ServerConfig config,
            corvane_sync_server::server::RunOptions options)
        : run(std::move(runtime), std::move(config), with_workers(std::move(options))),
          listening(run.async_listening(boost::asio::use_future)),
          ended(run.async_ended(boost::asio::use_future)) {}

    bool stop() { return run.stop(); }
    bool abort() { return run.abort(); }
    // Whether the run ended within `limit`.
    bool ends_within(std::chrono::milliseconds limit) { return ended.wait_for(limit) == std::future_status::ready; }

    static corvane_sync_server::server::RunOptions options_at(boost::asio::ip::tcp::endpoint at,
                                                              std::optional<std::chrono::milliseconds> listen_within,
                                                              corvane_sync_server::server::Workers* workers) {
        corvane_sync_server::server::RunOptions options;
        options.choose_address = always_at(at);
        options.listen_within = listen_within;
        options.workers = workers;
        return options;
    }
    static corvane_sync_server::server::RunOptions with_workers(corvane_sync_server::server::RunOptions options) {
        if (!options.workers) options.workers = &shared_workers();
        return options;
    }

    corvane_sync_server::server::Run run;
    std::future<corvane_sync_server::server::Listening> listening;
    std::future<corvane_sync_server::Result<void>> ended;
};

// A connection to 127.0.0.1:port; -1 with errno set when there is none.
inline int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

inline bool connection_refused(unsigned short port) {
    const int fd = connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == ECONNREFUSED;
}

// A client that asks for a large file (well over what the kernel's buffers
// hold), reads 64 KiB and then stops reading: the run is left in the middle
// of the answer, for as long as the client likes.
struct StalledDownload {
    StalledDownload(unsigned short port, const std::string& target) {
        fd = connect_loopback(port);
        if (fd < 0) return;
        const std::string ask = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return;
        char buffer[64 * 1024];
        while (received < sizeof buffer) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received += static_cast<std::size_t>(n);
        }
    }
    ~StalledDownload() {
        if (fd >= 0) ::close(fd);
    }
    StalledDownload(const StalledDownload&) = delete;
    StalledDownload& operator=(const StalledDownload&) = delete;

    bool started() const { return received >= 64 * 1024; }

    // Reads `more` bytes on, then stops again; false when the connection
    // ends or stalls for 10 s first.
    bool reads(std::size_t more) {
        char buffer[64 * 1024];
        const std::size_t until = received + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received < until && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, until - received), 0);
            if (n <= 0) return false;
            received += static_cast<std::size_t>(n);
        }
        return received >= until;
    }

    // Reads on until the connection ends (what was already on its way may
    // still arrive); false when it stays open for 10 s.
    bool ends() {
        char buffer[64 * 1024];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            received += static_cast<std::size_t>(n);
        }
        return false;
    }

    int fd = -1;
    std::size_t received = 0;
};

}  // namespace test_support
