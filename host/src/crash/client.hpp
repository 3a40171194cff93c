#pragma once
// The crash and error reporting client that start-up turns on: it installs
// the handlers for this run and, in the background, deals with what earlier
// runs left behind.

#include <atomic>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>

#include "store.hpp"

namespace corvane_sync::crash {

// $XDG_STATE_HOME/CorvaneSync/crashes, or ~/.local/state/CorvaneSync/crashes
// without it; empty when neither variable is set.
std::filesystem::path default_folder();

struct ClientOptions {
    std::filesystem::path folder = default_folder();
    // Tests only: lets a loopback receiver over plain HTTP stand in for the
    // reporting service. The app never sets it.
    bool allow_loopback_http = false;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Installs the handlers, then symbolises earlier reports in the
    // background and, when `dsn` is not empty, sends them. An empty DSN sends
    // nothing anywhere. Problems are logged, never fatal: the app runs on.
    void start(std::string_view dsn, std::string_view release);
    // Stops sending (an upload under way is abandoned and its report kept),
    // waits for the background pass and puts the previous handlers back.
    void close();

    // Ready when the background pass has finished.
    std::shared_future<Delivery> delivery() const { return delivery_; }

private:
    ClientOptions options_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::shared_future<Delivery> delivery_;
    bool handlers_ = false;
};

}  // namespace corvane_sync::crash
