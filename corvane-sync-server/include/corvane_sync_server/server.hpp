#pragma once
// One run of the library server: configuration, run and shutdown.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_sync_server/error.hpp"
#include "corvane_sync_server/oneshot.hpp"

namespace corvane_sync_server::server {

inline constexpr std::uint16_t default_port = 41324;

// Follows one file answer's body: told of the bytes handed to the connection
// as they go. Its owner learns that the body is done (all sent, or cut) when
// the last reference to it goes.
class BodyWatch {
public:
    virtual ~BodyWatch() = default;
    virtual void sent(std::uint64_t bytes) = 0;
};

// What a run lets its owner see of the phones it serves. Called from the
// run's threads; must not block. A run without one does none of this work.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void connection_opened(const std::string& peer) = 0;
    virtual void connection_closed(const std::string& peer) = 0;
    // A request answered: its target (path and query, as received), status
    // and body length. A watch returned for a file answer follows that body.
    virtual std::shared_ptr<BodyWatch> answered(const std::string& peer, std::string_view path, unsigned status,
                                                std::uint64_t bytes) = 0;
};

struct ServerConfig {
    std::string root;
    std::vector<std::string> selected_roots;
    std::uint16_t port = default_port;
    bool allow_top_level_directory_symlinks = false;
    // Who watches the phones; nobody by default.
    std::shared_ptr<Observer> observer;

    // A configuration for the root: whole root selected, default port, no
    // links out of the root.
    static ServerConfig make(std::string root) {
        ServerConfig c;
        c.root = std::move(root);
        return c;
    }

    ServerConfig with_selected_roots(std::vector<std::string> roots) const {
        ServerConfig c = *this;
        c.selected_roots = std::move(roots);
        return c;
    }
};

// What a run tells its starter once: the bound address, or a text for the user.
using ReadyReport = std::expected<boost::asio::ip::tcp::endpoint, std::string>;

using ShutdownSender = oneshot::Sender<bool>;
using ShutdownReceiver = oneshot::Receiver<bool>;
using ReadySender = oneshot::Sender<ReadyReport>;
using ReadyReceiver = oneshot::Receiver<ReadyReport>;

// The two ends of a new shutdown channel and of a new ready channel.
inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() { return oneshot::channel<bool>(); }
inline std::pair<ReadySender, ReadyReceiver> ready_channel() { return oneshot::channel<ReadyReport>(); }

// Completes as soon as the shutdown channel resolves: a value (whichever) or
// the sender gone.
boost::asio::awaitable<void> shutdown_signal(ShutdownReceiver& shutdown);

// Serves the configuration on the private LAN address until shut down, then
// lets open connections finish. Runs on a multi-threaded io_context.
//
// Besides the shutdown channel, a run honours Asio's cancellation of the task
// it runs in (bind a cancellation slot to the co_spawn token): at any point of
// its life, including while it waits for a busy port, a terminal or partial
// cancellation ends it without a ready report, closes its listener and every
// connection at once, and completes once nothing of the run is left open.
// Asio slots are not thread-safe: spawn the run on a strand and emit the
// cancellation from that strand. The run's connections still use the whole
// runtime below the strand.
boost::asio::awaitable<Result<void>> run_server(ServerConfig config, ShutdownReceiver shutdown,
                                                std::optional<ReadySender> ready);

// The same run on an address chosen by the caller instead of the LAN address
// (the headless tool's --bind, and tests on loopback).
using AddressChooser = std::function<Result<boost::asio::ip::tcp::endpoint>()>;
boost::asio::awaitable<Result<void>> run_server_on(ServerConfig config, AddressChooser choose_address,
                                                   ShutdownReceiver shutdown, std::optional<ReadySender> ready);

}  // namespace corvane_sync_server::server
