#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "corvane_sync_server/oneshot.hpp"
#include "corvane_sync_server/server.hpp"
#include "server/transport/http1.hpp"
#include "server/transport/options.hpp"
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

std::string at_text(const std::string& ip, unsigned port) { return ip + ":" + std::to_string(port); }

// A process the host starts (an updater, a relaunch) must not inherit our
// sockets: a listener kept open in a child would hold the port after we stop.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A file body goes out with sendfile, which can't be told not to raise
// SIGPIPE: a phone that hangs up in the middle of a download would end the
// whole process. The write's own error is all we need, so the signal is
// ignored, unless the program chose a handler of its own.
void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current{};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

// Errors that concern only the connection being accepted.
bool per_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

asio::awaitable<void> serve_one(tcp::socket socket, RequestHandler handler, std::shared_ptr<ConnectionSet> connections,
                                std::string peer, std::shared_ptr<Observer> observer, ConnectionOptions options) {
    if (observer) observer->connection_opened(peer);
    try {
        co_await serve_connection(std::move(socket), std::move(handler), *connections, options);
    } catch (const std::exception& e) {
        log::server().error("connection failed: {}", e.what());
    }
    if (observer) observer->connection_closed(peer);
    connections->peer_left(peer);
    connections->task_finished();
}

// A strand on the runtime. Every completion of a connection passes through
// its strand, so it sits straight on the runtime's own executor when that is
// an io_context's, rather than on the type-erased one.
asio::any_io_executor strand_on(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// Each connection goes to a lane of its own for its whole life: it then
// needs no strand, and its completions never hop between threads (on a
// shared, multi-threaded loop every request paid for a hand-over between
// threads and for the strand's locks).
// Errors that say the listener itself is gone (closed or shut down behind the
// run's back): no later accept can succeed, so serving ends with the error.
bool listener_gone(const boost::system::error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket;
}

// Serves until the listener closes; `lost` says why when the listener was
// lost. (Not a result: g++ 12 destroys the value of an awaitable joined with
// `||` twice.)
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Workers& workers, RequestHandler handler,
                                  std::shared_ptr<ConnectionSet> connections, std::shared_ptr<Observer> observer,
                                  ConnectionOptions options, Result<void>& lost) {
    while (acceptor.is_open()) {
        auto [ec, accepted] = co_await acceptor.async_accept(workers.next_lane(), tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {
            if (per_connection_error(ec)) continue;
            if (listener_gone(ec)) {
                lost = std::unexpected(Error("the listener was lost", Error(ec.message())));
                co_return;
            }
            log::server().error("accept error: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        tcp::socket socket(std::move(accepted));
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
        asio::co_spawn(ex, serve_one(std::move(socket), handler, connections, std::move(peer), observer, options),
                       asio::detached);
    }
}

}  // namespace

namespace detail {

// What a run shares with its owner: the signals the owner sends, and the
// outcomes it waits for. The run's task holds it too, until it ends.
struct RunState {
    explicit RunState(asio::any_io_executor ex) : runtime(std::move(ex)) {}

    const asio::any_io_executor runtime;
    std::atomic<bool> aborted = false;

    std::mutex mutex;
    oneshot::Sender<bool> stop;
    oneshot::Sender<bool> abort;
    std::optional<Listening> listening;
    std::vector<std::move_only_function<void(Listening)>> listening_waiters;
    std::optional<Result<void>> end;
    std::vector<std::move_only_function<void(Result<void>)>> end_waiters;

    // The waiters are called with no lock held: each posts its handler.
    void settle_listening(Listening outcome) {
        std::vector<std::move_only_function<void(Listening)>> waiters;
        {
            std::lock_guard lock(mutex);
            if (listening) return;
            listening = outcome;
            waiters.swap(listening_waiters);
        }
        for (auto& w : waiters) w(outcome);
    }

    void settle_end(Result<void> outcome) {
        settle_listening(std::unexpected(Error("the run ended before it listened", ErrorKind::stopped)));
        std::vector<std::move_only_function<void(Result<void>)>> waiters;
        {
            std::lock_guard lock(mutex);
            end = outcome;
            waiters.swap(end_waiters);
        }
        for (auto& w : waiters) w(outcome);
    }

    // The task went without ending, destroyed with its runtime: its waiters
    // go with it, rather than later with the object, when their executors
    // are gone.
    void forget_waiters() {
        std::vector<std::move_only_function<void(Listening)>> listening_gone;
        std::vector<std::move_only_function<void(Result<void>)>> end_gone;
        std::lock_guard lock(mutex);
        listening_gone.swap(listening_waiters);
        end_gone.swap(end_waiters);
    }
};

}  // namespace detail

namespace {

using detail::RunState;

// Completes once the signal is given (or its sender gone); at once, every
// time, after that. Cancelled, it completes with nothing and the signal stays
// for the next wait.
asio::awaitable<void> given(oneshot::Receiver<bool>& signal) { co_await signal.async_receive(asio::use_awaitable); }

struct Signals {
    oneshot::Receiver<bool> stop;
    oneshot::Receiver<bool> abort;
};

// The limits the run's owner chose.
struct Limits {
    std::optional<std::size_t> max_connections;
    ConnectionOptions connection;
    std::chrono::steady_clock::duration drain_timeout;
};

// Completes once `timer` expires, saying so in `expired`; cancelled, it
// completes with `expired` left alone. (Not a result: see accept_loop.)
asio::awaitable<void> expiry(asio::steady_timer& timer, bool& expired) {
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (!ec) expired = true;
}

// What the requests of one run share. Every copy of the run's request
// handler holds it, and so does every scan under way: it goes, on whichever
// thread lets go last, once no connection of the run and no scan is left,
// and only then closes the shared folder. Its last act, after the rest is
// gone, is to tell the run.
struct RequestState {
    RequestState(oneshot::Sender<bool> gone, std::shared_ptr<const data::Library> opened,
                 std::shared_ptr<Observer> watcher)
        : released(std::move(gone)), library(std::move(opened)), observer(std::move(watcher)) {}

    // First, so that it closes last: its close is the signal.
    oneshot::Sender<bool> released;
    const std::shared_ptr<const data::Library> library;
    const std::shared_ptr<Observer> observer;
    // Set when the run shuts down: a scan in progress ends early.
    std::atomic<bool> stopping = false;
    std::optional<ListingRounds> listings;
};

// Cuts whatever connections are left when the run's task unwinds (it
// threw): nothing waits for them any more.
struct AbortLeft {
    std::shared_ptr<ConnectionSet> connections;
    ~AbortLeft() { connections->abort_all(); }
};

// The run on its strand, from the address choice to the last connection
// closed. A start that fails settles the listening outcome and ends the run
// without error.
asio::awaitable<Result<void>> serve(RunState& run, ServerConfig config, AddressChooser choose_address,
                                    std::optional<std::chrono::steady_clock::time_point> give_up_at,
                                    Workers* workers, Limits limits, Signals& signals) {
    if (!workers || workers->joined()) {
        const char* why = workers ? "the threads lent to the run were already let go"
                                  : "the run was given no threads to serve on";
        log::server().error("{}", why);
        run.settle_listening(std::unexpected(Error(why)));
        co_return Result<void>{};
    }
    if (config.root.empty() || run.aborted) co_return Result<void>{};

    auto address = choose_address();
    if (!address) {
        log::plain(stderr, "Failed to determine private LAN bind address: {}", address.error().message());
        run.settle_listening(std::unexpected(Error(std::string(no_lan_message), ErrorKind::no_lan_address)));
        co_return Result<void>{};
    }
    const std::string ip = address->address().to_string();
    const unsigned port = address->port();

    // The listener and the waits of the run share its strand; the
    // connections live on the lanes it was lent.
    auto strand = co_await asio::this_coro::executor;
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
            const auto now = std::chrono::steady_clock::now();
            if (give_up_at && now >= *give_up_at) {
                run.settle_listening(std::unexpected(Error("Could not start local sharing on " + at_text(ip, port) +
                                                               " because another program is using that port. Quit "
                                                               "that program and try again.",
                                                           ErrorKind::port_taken)));
                co_return Result<void>{};
            }
            log::plain(stderr, "Port {} on {} in use, retrying in 100ms...", port, ip);
            auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(bind_retry_delay);
            if (give_up_at) delay = std::min(delay, *give_up_at - now);
            asio::steady_timer wait(strand, delay);
            {
                using namespace asio::experimental::awaitable_operators;
                // A stop is not watched while we wait (it stays for later),
                // an abort is.
                co_await (wait.async_wait(tuple_awaitable) || given(signals.abort));
            }
            if (run.aborted) co_return Result<void>{};
            continue;
        }
        log::plain(stderr, "Failed to bind to {}: {}", at_text(ip, port), ec.message());
        run.settle_listening(
            std::unexpected(Error("Could not start local sharing on " + at_text(ip, port))));
        co_return Result<void>{};
    }

    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) {
        acceptor.close();
        co_return std::unexpected(Error("can't read the listener's address", Error(ec.message())));
    }
    if (run.aborted) co_return Result<void>{};

    // Everything the requests of this run share: the shared folder opened
    // once, its scans, and the flag that ends scans at shutdown. Released
    // once the last connection and the last scan are gone.
    auto released = oneshot::channel<bool>();
    auto state = std::make_shared<RequestState>(
        std::move(released.first),
        config.library ? std::move(config.library)
                       : std::make_shared<const data::Library>(config.root, config.allow_top_level_directory_symlinks),
        config.observer);
    state->listings.emplace(*state->library, workers->blocking(), state->stopping, ListingRounds::Limits{},
                            std::weak_ptr<const void>(state));
    std::shared_ptr<Observer> observer = state->observer;
    RequestHandler handler = make_service(
        build_router(std::move(config), RouteContext{*state->library, workers->blocking(), state->stopping,
                                                     *state->listings, observer.get()}),
        state);
    auto connections = std::make_shared<ConnectionSet>(limits.max_connections);
    AbortLeft abort_left{connections};

    run.settle_listening(local);

    Result<void> serving;
    {
        using namespace asio::experimental::awaitable_operators;
        co_await (accept_loop(acceptor, *workers, handler, connections, observer, limits.connection, serving) ||
                  given(signals.stop) || given(signals.abort));
    }
    // Free the port at once, so that the next run can bind while we drain.
    acceptor.close(ec);
    state->stopping = true;
    if (!run.aborted) {
        using namespace asio::experimental::awaitable_operators;
        connections->shutdown_all();
        // Answers that stall are cut as they go; the limit bounds the rest,
        // so that no peer keeps a replaced run (its socket and its file)
        // however it reads.
        asio::steady_timer drain_end(strand, limits.drain_timeout);
        bool overdue = false;
        co_await (connections->wait_empty() || given(signals.abort) || expiry(drain_end, overdue));
        if (overdue) {
            log::server().info("cutting the answers still in progress {} s after the run stopped",
                               std::chrono::duration_cast<std::chrono::seconds>(limits.drain_timeout).count());
            connections->abort_all();
        }
    }
    // Aborted, now or while draining: nothing is finished any more.
    if (run.aborted) connections->abort_all();
    co_await connections->wait_empty();
    // The lanes go on serving other runs: the run is over once what is left
    // of its connections on them (a file read coming back to a closed one)
    // and its scans have let go of what they share, the folder included.
    handler = nullptr;
    state.reset();
    co_await released.second.async_receive(asio::use_awaitable);
    co_return serving;
}

asio::awaitable<void> run_task(std::shared_ptr<RunState> run, ServerConfig config, AddressChooser choose_address,
                               std::optional<std::chrono::steady_clock::time_point> give_up_at, Workers* workers,
                               Limits limits, Signals signals) {
    struct Forget {
        RunState& run;
        ~Forget() { run.forget_waiters(); }
    } forget{*run};
    Result<void> outcome;
    try {
        outcome = co_await serve(*run, std::move(config), std::move(choose_address), give_up_at, workers,
                                 std::move(limits), signals);
    } catch (const std::exception& e) {
        outcome = std::unexpected(Error(std::string("the server run failed: ") + e.what()));
    }
    run->settle_end(std::move(outcome));
}

}  // namespace

Run::Run(asio::any_io_executor runtime, ServerConfig config, RunOptions options)
    : state_(std::make_shared<RunState>(common::inner_executor(runtime))) {
    ignore_broken_pipes();
    // Plain pairs rather than structured bindings: g++ 12 mishandles those
    // when they reach a coroutine.
    auto stop = oneshot::channel<bool>();
    auto abort = oneshot::channel<bool>();
    state_->stop = std::move(stop.first);
    state_->abort = std::move(abort.first);
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    if (options.listen_within) give_up_at = std::chrono::steady_clock::now() + *options.listen_within;
    AddressChooser choose = std::move(options.choose_address);
    if (!choose) choose = [port = config.port] { return network::preferred_bind_addr_for_port(port); };
    Limits limits{options.max_connections, ConnectionOptions{}, options.drain_timeout};
    limits.connection.send_stall_timeout = options.send_stall_timeout;
    asio::co_spawn(strand_on(state_->runtime),
                   run_task(state_, std::move(config), std::move(choose), give_up_at, options.workers,
                            std::move(limits), Signals{std::move(stop.second), std::move(abort.second)}),
                   asio::detached);
}

Run& Run::operator=(Run&& other) noexcept {
    if (this != &other) {
        abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

Run::~Run() { abort(); }

bool Run::stop() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->end) return false;
    // A second stop finds the signal given.
    state_->stop.send(true);
    return true;
}

bool Run::abort() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->end) return false;
    state_->aborted = true;
    state_->abort.send(true);
    return true;
}

bool Run::has_ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->end.has_value();
}

asio::any_io_executor Run::runtime_of(const std::shared_ptr<RunState>& state) { return state->runtime; }

void Run::when_listening(const std::shared_ptr<RunState>& state, ListeningWaiter waiter) {
    std::unique_lock lock(state->mutex);
    if (!state->listening) {
        state->listening_waiters.push_back(std::move(waiter));
        return;
    }
    Listening outcome = *state->listening;
    lock.unlock();
    waiter(std::move(outcome));
}

void Run::when_ended(const std::shared_ptr<RunState>& state, EndWaiter waiter) {
    std::unique_lock lock(state->mutex);
    if (!state->end) {
        state->end_waiters.push_back(std::move(waiter));
        return;
    }
    Result<void> outcome = *state->end;
    lock.unlock();
    waiter(std::move(outcome));
}

}  // namespace corvane_sync_server::server
