#pragma once
// One run of the library server: its configuration, and the run itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/error.hpp"
#include "corvane_sync_server/workers.hpp"

namespace corvane_sync_server::server {

inline constexpr std::uint16_t default_port = 41324;

// What a connection's peer has acknowledged of the bytes the connection
// handed to its socket. Bytes handed are not bytes received: a socket's
// buffer holds megabytes, and a cut connection loses what it held.
class Delivery {
public:
    virtual ~Delivery() = default;
    // Calls `done` once with how many of the bytes handed to the socket,
    // counted from the connection's first, the peer has acknowledged, and
    // whether the connection is over (the count is then final). `done` runs
    // on the connection's own thread, or at once when it is over; it is
    // dropped uncalled if the run's threads have stopped.
    virtual void ask(std::function<void(std::uint64_t acknowledged, bool over)> done) = 0;
};

// Follows one file answer's body: told of the bytes handed to the connection
// as they go. Its owner learns that the body is done (all handed over, or
// cut) when the last reference to it goes.
class BodyWatch {
public:
    virtual ~BodyWatch() = default;
    // `bytes` more of the body went to the socket, which by then had been
    // handed `through` bytes in all, counted as `delivery` counts them: once
    // `delivery` acknowledges `through`, the peer has every byte so far.
    virtual void sent(std::uint64_t bytes, std::uint64_t through, const std::shared_ptr<Delivery>& delivery) = 0;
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
    // The root already opened by the embedding program, which lists it
    // through the same folder the run serves. Empty: the run opens `root`
    // itself. Either way the run holds it until it ends.
    std::shared_ptr<const data::Library> library;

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

// Where a run listens: the private LAN address with the configuration's port
// unless the embedding program chooses (the headless tool's --bind, tests on
// loopback).
using AddressChooser = std::function<Result<boost::asio::ip::tcp::endpoint>()>;

// How a run's start came out: the address it listens on, or why not, as a
// sentence for the user and a kind: `no_lan_address`, `port_taken`,
// `failed` (the address could not be bound otherwise: not this machine's,
// not allowed; or the run was given no threads to serve on) or `stopped`
// (ended before it listened: aborted, or nothing to serve).
using Listening = Result<boost::asio::ip::tcp::endpoint>;

struct RunOptions {
    // Empty: the private LAN address with the configuration's port.
    AddressChooser choose_address;
    // A port another program holds is tried again every 100 ms. With a
    // limit, a run still not listening that long after it was made gives up
    // with `port_taken`, leaving nothing open; without one it tries until
    // aborted.
    std::optional<std::chrono::milliseconds> listen_within;
    // The threads the run serves on, lent by the embedding program, which
    // keeps them until every run it lent them to has ended. Required: a run
    // given none ends before it listens, with `failed`.
    Workers* workers = nullptr;
    // The most connections the run holds at once. Empty: 512, or half of
    // the descriptors the process may open when that is less. A full run
    // makes room by closing a connection with no answer in progress.
    std::optional<std::size_t> max_connections;
    // An answer whose peer takes nothing of it for this long is cut: the
    // socket accepted no byte, or (HTTP/2) the stream's window stayed shut.
    std::chrono::milliseconds send_stall_timeout = std::chrono::seconds(60);
    // How long a stopped run lets its answers in progress finish (each as
    // long as it moves) before it cuts what is left and ends: far beyond a
    // song on a slow phone, yet a device that never reads can't keep a
    // replaced run for good.
    std::chrono::milliseconds drain_timeout = std::chrono::minutes(30);
};

namespace detail {
struct RunState;
}

// One run of the server: made, it binds its address (trying again while
// another program holds the port), serves the configuration until stopped or
// aborted, and ends once nothing of it is left open (the shared folder
// included, so that a drive can be ejected).
//
// The object is the run's one owner. Its calls are safe from any thread, at
// any time, more than once, and after the run has ended. Destroying it (or
// assigning over it) aborts the run; the run's own task keeps what it uses
// alive until it ends, so nothing refers to the object afterwards. The
// runtime, though, must outlive the task: its owner awaits the end of every
// run (async_ended) before the runtime goes. An object whose run has ended
// may outlive the runtime, but is no longer waited on then.
// Making a run sets SIGPIPE to be ignored if it still has its default
// action (a file body is sent with sendfile, which would otherwise end the
// process when a phone hangs up mid-download).
class Run {
public:
    // Starts the run on `runtime`, a multi-threaded executor (an io_context's
    // or a pool's, not a strand: the run makes its own), which carries its
    // listener and its waits. Its connections live on the lanes of
    // `options.workers`, and its scans on their blocking pool; the run makes
    // no thread of its own, and never stops those it was lent.
    Run(boost::asio::any_io_executor runtime, ServerConfig config, RunOptions options = {});
    Run(Run&& other) noexcept = default;
    Run& operator=(Run&& other) noexcept;
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Drains: the listener closes at once, connections with nothing in
    // progress close, answers in progress finish (those that stall are cut,
    // and whatever is left at `drain_timeout` too), then the run ends. A
    // stop that comes while the run still waits for its port is kept until
    // it listens: it still reports where, then ends at once. False when the
    // run had already ended.
    bool stop();
    // Ends the run now: it stops waiting for its port (without listening),
    // or closes its listener and cuts every connection, answers in progress
    // included; also cuts a drain under way. False when the run had already
    // ended.
    bool abort();
    // True once the run has ended: nothing of it is left open.
    bool has_ended() const;

    // Completes with void(Listening) once the run listens or can't: at the
    // latest when it ends. Completes on the handler's associated executor,
    // else on the runtime (so the runtime must still run); not cancellable. Usable with use_awaitable,
    // use_future or a plain handler. The wait holds the run, not the object:
    // it may be awaited after the object was moved or destroyed (and so the
    // run aborted). Not on a moved-from object.
    template <class CompletionToken>
    auto async_listening(CompletionToken&& token) const;
    // Completes with void(Result<void>) once the run has ended: an error only
    // when the run itself failed, not for a start that failed.
    template <class CompletionToken>
    auto async_ended(CompletionToken&& token) const;

private:
    using ListeningWaiter = std::move_only_function<void(Listening)>;
    using EndWaiter = std::move_only_function<void(Result<void>)>;
    static boost::asio::any_io_executor runtime_of(const std::shared_ptr<detail::RunState>& state);
    static void when_listening(const std::shared_ptr<detail::RunState>& state, ListeningWaiter waiter);
    static void when_ended(const std::shared_ptr<detail::RunState>& state, EndWaiter waiter);

    // A waiter that hands the handler, with the outcome it is called with, to
    // the runtime, and from there to the handler's own executor: never
    // inline, neither in the call that starts the wait nor in the run.
    template <class Handler>
    static auto posting(const std::shared_ptr<detail::RunState>& state, Handler handler) {
        auto runtime = runtime_of(state);
        auto ex = boost::asio::get_associated_executor(handler, runtime);
        return [h = std::move(handler), ex, runtime](auto outcome) mutable {
            boost::asio::post(runtime, [h = std::move(h), ex, o = std::move(outcome)]() mutable {
                boost::asio::dispatch(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
            });
        };
    }

    std::shared_ptr<detail::RunState> state_;
};

template <class CompletionToken>
auto Run::async_listening(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(Listening)>(
        [state = state_](auto handler) {
            when_listening(state, posting(state, std::move(handler)));
        },
        token);
}

template <class CompletionToken>
auto Run::async_ended(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(Result<void>)>(
        [state = state_](auto handler) {
            when_ended(state, posting(state, std::move(handler)));
        },
        token);
}

}  // namespace corvane_sync_server::server
