#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/transport/connections.hpp"
#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "corvane_sync_server/network.hpp"
#include "corvane_sync_server/server.hpp"
#include "server/transport/http1.hpp"
#include "common/executor.hpp"
#include "server/routes/listing_rounds.hpp"
#include "server/routes/router.hpp"

namespace corvane_sync_server::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto bind_retry_delay = std::chrono::milliseconds(100);
constexpr int listen_backlog = 128;

constexpr std::string_view no_lan_message =
    "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";

void report(std::optional<ReadySender>& ready, ReadyReport value) {
    // A starter that stopped listening doesn't disturb the run.
    if (ready) ready->send(std::move(value));
    ready.reset();
}

// A process the host starts (an updater, a relaunch) must not inherit our
// sockets: a listener kept open in a child would hold the port after we stop.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Errors that concern only the connection being accepted.
bool per_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

asio::awaitable<void> serve_one(tcp::socket socket, RequestHandler handler, std::shared_ptr<ConnectionSet> connections,
                                std::string peer, std::shared_ptr<Observer> observer) {
    if (observer) observer->connection_opened(peer);
    try {
        co_await serve_connection(std::move(socket), std::move(handler), *connections);
    } catch (const std::exception& e) {
        log::server().error("connection failed: {}", e.what());
    }
    if (observer) observer->connection_closed(peer);
    connections->peer_left(peer);
    connections->task_finished();
}

// A connection's strand. Every completion of the connection passes through
// it, so it sits straight on the runtime's own executor when that is an
// io_context's, rather than on the type-erased one.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// Every connection gets a strand of its own on the run's executor.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor ex, RequestHandler handler,
                                  std::shared_ptr<ConnectionSet> connections, std::shared_ptr<Observer> observer) {
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(connection_strand(ex), tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {
            if (per_connection_error(ec)) continue;
            log::server().error("accept error: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        close_on_exec(socket.native_handle());
        std::string peer = socket.remote_endpoint(ec).address().to_string();
        if (ec || !connections->peer_arrived(peer)) {
            // Over its share of the run's connections: closed before a byte.
            socket.close(ec);
            continue;
        }
        // Answers are written whole; waiting to coalesce only adds latency.
        socket.set_option(tcp::no_delay(true), ec);
        connections->task_started();
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_one(std::move(socket), handler, connections, std::move(peer), observer),
                       asio::detached);
    }
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// Also ends, with nothing, when cancelled: the run cancels it once its
// accept loop has ended otherwise.
asio::awaitable<void> shutdown_signal(ShutdownReceiver& shutdown) {
    co_await shutdown.async_receive(asio::use_awaitable);
}

asio::awaitable<Result<void>> run_server(ServerConfig config, ShutdownReceiver shutdown,
                                         std::optional<ReadySender> ready) {
    const std::uint16_t port = config.port;
    co_return co_await run_server_on(
        std::move(config), [port] { return network::preferred_bind_addr_for_port(port); }, std::move(shutdown),
        std::move(ready));
}

asio::awaitable<Result<void>> run_server_on(ServerConfig config, AddressChooser choose_address,
                                            ShutdownReceiver shutdown, std::optional<ReadySender> ready) {
    if (config.root.empty()) co_return Result<void>{};

    // Cancellation of our task (by the embedding program) of any kind ends
    // the run; we check for it ourselves after each wait instead of having
    // every await throw. A cancellation that came before we got here would be
    // forgotten by the reset, so it is looked at first.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Result<void>{};
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);

    auto address = choose_address();
    if (!address) {
        std::fprintf(stderr, "Failed to determine private LAN bind address: %s\n", address.error().message().c_str());
        report(ready, std::unexpected(std::string(no_lan_message)));
        co_return Result<void>{};
    }
    const std::string ip = address->address().to_string();
    const unsigned port = address->port();

    // The acceptor lives on a strand of its own, shared with the shutdown
    // watcher that cancels it. The run itself may be started on a strand (so
    // that its cancellation is delivered in order); its connections still
    // spread over the whole runtime.
    auto ex = common::inner_executor(co_await asio::this_coro::executor);
    auto strand = asio::make_strand(ex);
    tcp::acceptor acceptor(strand);
    while (true) {
        boost::system::error_code ec;
        acceptor.open(address->protocol(), ec);
        if (!ec) close_on_exec(acceptor.native_handle());
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(*address, ec);
        if (!ec) acceptor.listen(listen_backlog, ec);
        if (!ec) break;
        acceptor.close();
        if (ec == asio::error::address_in_use) {
            std::fprintf(stderr, "Port %u on %s in use, retrying in 100ms...\n", port, ip.c_str());
            asio::steady_timer wait(ex, bind_retry_delay);
            co_await wait.async_wait(tuple_awaitable);
            // The shutdown channel is not watched while we retry (a value
            // sent meanwhile is kept), but the task's cancellation is.
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Result<void>{};
            continue;
        }
        std::fprintf(stderr, "Failed to bind to %s:%u: %s\n", ip.c_str(), port, ec.message().c_str());
        report(ready, std::unexpected("Could not start local sharing on " + ip + ":" + std::to_string(port)));
        co_return Result<void>{};
    }

    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) {
        acceptor.close();
        co_return std::unexpected(Error("can't read the listener's address", Error(ec.message())));
    }

    // Everything the requests of this run share, owned here and closed when
    // the last connection is gone: the shared folder opened once, a small
    // pool for scans, and the flag that ends scans at shutdown.
    data::Library library(config.root, config.allow_top_level_directory_symlinks);
    asio::thread_pool blocking(2);
    std::atomic<bool> stopping = false;
    ListingRounds listings(library, blocking.get_executor(), stopping);
    std::shared_ptr<Observer> observer = config.observer;
    RequestHandler handler = make_service(build_router(
        std::move(config), RouteContext{library, blocking.get_executor(), stopping, listings, observer.get()}));
    auto connections = std::make_shared<ConnectionSet>();

    report(ready, local);

    {
        using namespace asio::experimental::awaitable_operators;
        co_await asio::co_spawn(strand,
                                accept_loop(acceptor, ex, handler, connections, observer) || shutdown_signal(shutdown),
                                asio::use_awaitable);
    }
    // Free the port at once, so that the next run can bind while we drain.
    acceptor.close(ec);
    stopping = true;
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
        connections->abort_all();
    } else {
        connections->shutdown_all();
    }
    co_await connections->wait_empty();
    handler = nullptr;
    blocking.join();
    co_return Result<void>{};
}

}  // namespace corvane_sync_server::server
