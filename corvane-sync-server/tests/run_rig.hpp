#pragma once
// Server runs for tests, the library's and the host's: a runtime, addresses
// of the test's choosing, and a run with its outcomes as futures.

#include <chrono>
#include <future>
#include <optional>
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

// A run on `at`, its outcomes awaited from the start.
struct TestRun {
    TestRun(boost::asio::any_io_executor runtime, corvane_sync_server::server::ServerConfig config,
            boost::asio::ip::tcp::endpoint at, std::optional<std::chrono::milliseconds> listen_within = {})
        : run(std::move(runtime), std::move(config), {always_at(at), listen_within}),
          listening(run.async_listening(boost::asio::use_future)),
          ended(run.async_ended(boost::asio::use_future)) {}

    bool stop() { return run.stop(); }
    bool abort() { return run.abort(); }
    // Whether the run ended within `limit`.
    bool ends_within(std::chrono::milliseconds limit) { return ended.wait_for(limit) == std::future_status::ready; }

    corvane_sync_server::server::Run run;
    std::future<corvane_sync_server::server::Listening> listening;
    std::future<corvane_sync_server::Result<void>> ended;
};

}  // namespace test_support
