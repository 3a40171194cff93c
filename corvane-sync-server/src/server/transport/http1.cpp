#include "server/transport/http1.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "corvane_sync_server/log.hpp"
#include "server/routes/http_util.hpp"
#include "server/transport/delivery.hpp"
#include "server/transport/http1_head.hpp"
#include "server/transport/http2.hpp"

namespace corvane_sync_server::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One accepted connection, from the first byte: while its protocol is being
// told, and then as long as it speaks HTTP/1.1.
class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection> {
public:
    Http1Connection(tcp::socket socket, Clock::duration stall)
        : stream(std::move(socket)), watchdog(stream.get_executor()), stall_timeout(stall) {}

    void request_shutdown() override {
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            self->stopping = true;
            // No request in progress: stop waiting for one; the loop then
            // closes at once. Busy: the loop closes after the answer.
            if (!self->busy) self->stream.cancel();
        });
    }

    void abort() override {
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            self->aborted = true;
            self->delivery.closing();
            close_with_reset(self->stream.socket());
        });
    }

    void close_now() {
        aborted = true;
        delivery.closing();
        stream.close();
    }

    beast::tcp_stream stream;
    bool stopping = false;
    bool busy = false;     // from a complete request head to the end of its answer
    bool aborted = false;  // closed at once; nothing more to do
    std::string out;       // the answer's head, and a small file's bytes: reused
    DateText date;         // the answers' date header
    DeliveryGauge delivery;  // what the socket took, and what the peer has of it

    // Between requests the socket is read directly, and waited on only once
    // a read has found it empty (or took less than there was room for).
    // Asio's own reads try the socket before every wait, which after an
    // answer finds nothing nearly every time: a system call per request for
    // no bytes. (A wait started while bytes are already there completes at
    // once: the reactor asks the kernel afresh when a wait begins.)
    bool readable = true;

    // The limit that applies now, kept by one timer that is moved on
    // lazily: between requests the idle limit, while an answer waits for
    // room in the socket the stall limit. A request costs a clock reading,
    // not a timer's start and cancellation. Beast's streams keep their own
    // limits for the rest.
    asio::steady_timer watchdog;
    Clock::time_point idle_deadline{};
    bool idle_wait = false;  // parked between requests
    bool sending = false;    // an answer is going out
    Clock::time_point moved_at{};  // when the socket last took bytes of it
    const Clock::duration stall_timeout;
    bool watchdog_armed = false;
    Clock::time_point watchdog_due{};
    std::uint64_t watchdog_turn = 0;
    bool timed_out = false;
    bool stalled = false;  // the peer took nothing of the answer for the stall limit

    Clock::time_point watched_deadline() const {
        if (sending) return moved_at + stall_timeout;
        if (idle_wait) return idle_deadline;
        return Clock::time_point::max();  // a request is under way
    }
};

// Makes sure the watchdog wakes by the deadline that applies now; a wait
// that is due sooner is kept, and looks again when it wakes.
void watch(const std::shared_ptr<Http1Connection>& conn) {
    const auto due = conn->watched_deadline();
    if (due == Clock::time_point::max()) return;
    if (conn->watchdog_armed && conn->watchdog_due <= due) return;
    conn->watchdog_armed = true;
    conn->watchdog_due = due;
    const auto turn = ++conn->watchdog_turn;
    // Ends a wait due later, whose handler then finds its turn over.
    conn->watchdog.expires_at(due);
    conn->watchdog.async_wait([conn, turn](const boost::system::error_code& ec) {
        if (turn != conn->watchdog_turn) return;
        conn->watchdog_armed = false;
        if (ec) return;  // the connection is closing
        const auto now_due = conn->watched_deadline();
        if (now_due == Clock::time_point::max()) return;  // the next wait arms it again
        if (Clock::now() < now_due) {
            watch(conn);
            return;
        }
        (conn->sending ? conn->stalled : conn->timed_out) = true;
        boost::system::error_code ignored;
        conn->stream.socket().cancel(ignored);
    });
}

// An answer going out, watched from here to its end: a peer that takes
// none of it for the stall limit has its connection cut.
class Sending {
public:
    explicit Sending(const std::shared_ptr<Http1Connection>& conn) : conn_(*conn) {
        conn_.sending = true;
        conn_.moved_at = Clock::now();
        watch(conn);
    }
    ~Sending() { conn_.sending = false; }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    Http1Connection& conn_;
};

// The completion condition of a whole write that notes each time the socket
// takes some of it.
struct NoteProgress {
    Http1Connection* conn;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        conn->moved_at = Clock::now();
        return asio::transfer_all()(ec, 0);
    }
};

enum class Received { bytes, nothing, over };

// One direct read into the buffer.
Received receive(Http1Connection& conn, beast::flat_buffer& buffer) {
    const auto space = buffer.prepare(8192);
    while (true) {
        const ssize_t n = ::recv(conn.stream.socket().native_handle(), space.data(), space.size(), 0);
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            // Less than there was room for: the socket is empty now.
            conn.readable = static_cast<std::size_t>(n) == space.size();
            return Received::bytes;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            conn.readable = false;
            return Received::nothing;
        }
        return Received::over;  // closed by the peer, or failed
    }
}

#ifdef __linux__
// As much as one call may hand over: a call stops anyway once the socket's
// buffer is full, so a large figure costs no fairness and saves calls and
// wake-ups per gigabyte.
constexpr std::size_t sendfile_chunk = 4 * 1024 * 1024;
#endif

asio::awaitable<bool> send_file(std::shared_ptr<Http1Connection> conn, FileBody body) {
    tcp::socket& socket = conn->stream.socket();
    std::uint64_t left = body.length;
#ifdef __linux__
    // Straight from the page cache to the socket, one chunk per call.
    // (An abort may have closed the socket already: nothing here throws.)
    boost::system::error_code mode_error;
    socket.native_non_blocking(true, mode_error);
    if (mode_error) co_return false;
    off_t offset = static_cast<off_t>(body.offset);
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sendfile_chunk));
        ssize_t n = ::sendfile(socket.native_handle(), body.file->fd(), &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            conn->moved_at = Clock::now();
            conn->delivery.handed(static_cast<std::uint64_t>(n));
            if (body.watch) {
                body.watch->sent(static_cast<std::uint64_t>(n), conn->delivery.handed(),
                                 conn->delivery.delivery(conn, socket));
            }
            continue;
        }
        if (n == 0) co_return false;  // the file shrank: the promised length can't be kept
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (ec) co_return false;
    }
#else
    std::vector<char> chunk(FileBody::chunk_size);
    std::uint64_t offset = body.offset;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ssize_t n = ::pread(body.file->fd(), chunk.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(chunk.data(), n), NoteProgress{conn.get()}, tuple_awaitable);
        conn->delivery.handed(written);
        if (ec) co_return false;
        if (body.watch) body.watch->sent(written, conn->delivery.handed(), conn->delivery.delivery(conn, socket));
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
#endif
    co_return true;
}

// A file up to this size is read in after its head and goes out with it in
// one call; a larger one goes straight from the page cache to the socket.
// A phone asks for its covers and lyrics one after another, waiting for
// each: one call instead of corking, a head, a trip through the event loop,
// `sendfile` and uncorking is what makes its next request come sooner.
constexpr std::size_t inline_file_limit = 64 * 1024;
// What a connection keeps of its buffer between answers: a cover's worth.
// A buffer grown past it by a larger answer is given back.
constexpr std::size_t kept_buffer = 32 * 1024;

// The response head, written by hand into `out`: a few lines of text.
void put_head(std::string& out, std::string_view date, const Response& response, unsigned version,
              bool keep_alive) {
    using namespace std::string_view_literals;
    constexpr auto line_end = "\r\n"sv;
    out += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    char status[16];
    const auto [end, ec] = std::to_chars(status, status + sizeof status, response.status);
    out.append(status, end);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += line_end;
    for (const auto& h : response.headers) {
        // The length is the response value's to decide, below, and the date ours.
        if (h.name == "content-length"sv || h.name == "date"sv) continue;
        out += h.name;
        out += ": "sv;
        out += h.value;
        out += line_end;
    }
    // Every answer says when it was made, as HTTP asks of a server with a clock.
    out += "date: "sv;
    out += date;
    out += line_end;
    if (auto length = response.content_length()) {
        out += "content-length: "sv;
        out += *length;
        out += line_end;
    }
    // Say so only where it differs from the version's default.
    if (version == 10 && keep_alive) out += "connection: keep-alive\r\n"sv;
    if (version != 10 && !keep_alive) out += "connection: close\r\n"sv;
    out += line_end;
}

// Reads a small file's slice in after what `out` holds; false when the file
// no longer has the bytes its length promised.
bool read_small_file(std::string& out, const FileBody& body) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(body.length));
    std::size_t done = 0;
    while (done < body.length) {
        ssize_t n = ::pread(body.file->fd(), out.data() + at + done, static_cast<std::size_t>(body.length) - done,
                            static_cast<off_t>(body.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sends_large_file(const Response& response) {
    const auto* file = std::get_if<FileBody>(&response.body);
    return file && response.sends_body() && file->length > inline_file_limit;
}

// What a small answer sends: the connection's buffer (head, and a small
// file's bytes), then a text body as it is.
std::array<asio::const_buffer, 2> answer_buffers(const std::string& out, const Response& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    return {asio::buffer(out), text && response.sends_body() ? asio::buffer(*text) : asio::const_buffer()};
}

// A small file's body went whole, with its head.
void tell_watch(Http1Connection& conn, const Response& response) {
    if (const auto* file = std::get_if<FileBody>(&response.body); file && file->watch && response.sends_body()) {
        file->watch->sent(file->length, conn.delivery.handed(),
                          conn.delivery.delivery(conn.shared_from_this(), conn.stream.socket()));
    }
}

enum class Sent { all, failed, rest };

// Sends what can go at once, without waiting: nearly every small answer
// fits the socket's buffer and goes whole in one call, which saves a round
// through the event loop per request. `rest` when a large file's body is
// still to go, or the socket took only `sent` bytes. (The socket is
// non-blocking: a call that can't send returns at once.)
Sent send_now(Http1Connection& conn, const Response& response, unsigned version, bool keep_alive, std::size_t& sent) {
    std::string& out = conn.out;
    out.clear();
    put_head(out, conn.date.now(), response, version, keep_alive);
    sent = 0;
    if (sends_large_file(response)) return Sent::rest;
    if (const auto* file = std::get_if<FileBody>(&response.body); file && response.sends_body()) {
        if (!read_small_file(out, *file)) return Sent::failed;
    }
    const auto buffers = answer_buffers(out, response);
    boost::system::error_code ec;
    sent = conn.stream.socket().send(buffers, 0, ec);
    conn.delivery.handed(sent);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
        return Sent::failed;
    }
    if (sent < asio::buffer_size(buffers)) return Sent::rest;
    tell_watch(conn, response);
    return Sent::all;
}

// The rest of what `send_now` began: what the socket did not take, or a
// large file after its head.
asio::awaitable<bool> send_rest(std::shared_ptr<Http1Connection> conn, Response response, std::size_t sent) {
    tcp::socket& socket = conn->stream.socket();
    const std::string& out = conn->out;
    const Sending watched(conn);
    if (!sends_large_file(response)) {
        std::array<asio::const_buffer, 2> left{};
        std::size_t n = 0;
        for (const auto& b : answer_buffers(out, response)) {
            if (sent >= b.size()) {
                sent -= b.size();
                continue;
            }
            left[n++] = b + sent;
            sent = 0;
        }
        auto [write_error, written] = co_await asio::async_write(socket, left, NoteProgress{conn.get()}, tuple_awaitable);
        conn->delivery.handed(written);
        if (write_error) co_return false;
        tell_watch(*conn, response);
        co_return true;
    }
#ifdef __linux__
    // Corked, the head goes out with the body's first bytes and every
    // segment is full; uncorked at the end, the last one goes at once.
    const int on = 1, off = 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), NoteProgress{conn.get()}, tuple_awaitable);
    conn->delivery.handed(n);
    if (ec) co_return false;
    const bool done = co_await send_file(conn, std::get<FileBody>(std::move(response.body)));
#ifdef __linux__
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
#endif
    co_return done;
}

// Sends the answer whole; false when the connection can't carry on.
asio::awaitable<bool> write_response(std::shared_ptr<Http1Connection> conn, Response response, unsigned version,
                                     bool keep_alive) {
    std::size_t sent = 0;
    const Sent now = send_now(*conn, response, version, keep_alive, sent);
    if (now != Sent::rest) co_return now == Sent::all;
    co_return co_await send_rest(std::move(conn), std::move(response), sent);
}

// Stop sending, then read and drop what the peer still sends until it closes
// (bounded): closing with unread data makes the kernel reset the connection,
// and the peer would lose the end of our last answer.
asio::awaitable<void> graceful_close(Http1Connection& conn, Clock::duration linger) {
    beast::tcp_stream& stream = conn.stream;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(linger);
    char sink[4096];
    while (true) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec) break;
    }
    conn.delivery.closing();
    stream.close();
}

// Reads until the first bytes tell the protocol: the HTTP/2 preface, or
// anything that departs from it. None when the peer closed, said nothing in
// time, or shutdown came first.
asio::awaitable<Protocol> sniff(Http1Connection& conn, beast::flat_buffer& buffer) {
    while (true) {
        const auto* data = static_cast<const char*>(buffer.data().data());
        if (auto told = tell_protocol(std::string_view(data, buffer.size()))) co_return *told;
        if (conn.stopping) co_return Protocol::none;
        auto [ec, got] = co_await conn.stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
        if (ec) co_return Protocol::none;
        buffer.commit(got);
    }
}

// `head_deadline` bounds the first request head; later ones get
// `options.head_timeout` from their first byte.
asio::awaitable<void> serve_http1(std::shared_ptr<Http1Connection> conn, beast::flat_buffer& buffer,
                                  const RequestHandler& handler, const ConnectionOptions& options,
                                  Clock::time_point head_deadline, std::string peer) {
    auto& stream = conn->stream;
    // Whether our last answer said we close: the peer may still be sending
    // (the rest of a refused head, pipelined requests) and must not be reset
    // before it has read that answer. After a keep-alive answer a peer sends
    // only a new request, which it could lose to our close anyway.
    bool told_close = false;
    stream.expires_never();  // the limits below are set where they apply
    bool first = true;
    while (!conn->stopping) {
        if (buffer.size() == 0) {
            Received got = Received::nothing;
            while (!conn->stopping && !conn->timed_out) {
                if (conn->readable && (got = receive(*conn, buffer)) != Received::nothing) break;
                conn->idle_deadline = Clock::now() + options.idle_timeout;
                conn->idle_wait = true;
                watch(conn);
                // Ready, failed, cancelled or timed out: the loop finds out which.
                co_await stream.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
                conn->idle_wait = false;
                conn->readable = true;
            }
            if (got != Received::bytes) break;
        }
        // A head that is already in the buffer, as it nearly always is, is
        // read here; only one that is still arriving is read on, within the
        // head's time limit (counted from now for any head but the first:
        // its first bytes came with the read just made).
        RequestReader reader;
        beast::error_code ec;
        buffer.consume(reader.put(buffer.data(), ec));
        if (ec == http::error::need_more || (!ec && !reader.is_done())) {
            if (!first) head_deadline = Clock::now() + options.head_timeout;
            stream.expires_at(head_deadline);
            auto [read_error, n] = co_await http::async_read(stream, buffer, reader, tuple_awaitable);
            ec = read_error;
            stream.expires_never();
            conn->readable = true;  // Beast's reads may have left bytes behind
        }
        first = false;
        if (ec) {
            // A request we can't take gets a status, not a silent close.
            if (const unsigned status = refusal_status(ec); status != 0 && !conn->aborted) {
                stream.expires_after(options.head_timeout);
                told_close = co_await write_response(conn, status_only(status), 11, false);
            }
            break;
        }
        // Closed by a full run, to make room, while its head came: nothing
        // more is taken.
        if (!conn->answering()) break;
        conn->busy = true;
        const bool wants_keep_alive = reader.keep_alive();
        reader.request.peer = peer;
        Response response;
        try {
            response = co_await handler(std::move(reader.request));
        } catch (const std::exception&) {
            response = status_only(500);
        }
        const bool keep_alive = wants_keep_alive && !conn->stopping;
        // Inline rather than through write_response: a small answer then
        // costs no coroutine of its own.
        std::size_t sent = 0;
        const Sent now = send_now(*conn, response, reader.version, keep_alive, sent);
        // (Not a conditional expression around the co_await: g++ 12
        // destroys the temporaries of one twice.)
        bool written = now == Sent::all;
        if (now == Sent::rest) written = co_await send_rest(conn, std::move(response), sent);
        conn->busy = false;
        conn->answered();
        if (conn->out.capacity() > kept_buffer) std::string().swap(conn->out);
        if (!written) break;
        if (!keep_alive) {
            told_close = true;
            break;
        }
    }
    conn->watchdog.cancel();
    if (conn->aborted) co_return;
    if (conn->stalled) {
        // Nothing more would be taken: what is still queued goes with it.
        log::server().debug("cut an answer to {}: nothing of it was taken for {} ms", peer,
                            std::chrono::duration_cast<std::chrono::milliseconds>(options.send_stall_timeout).count());
        conn->delivery.closing();
        close_with_reset(stream.socket());
        co_return;
    }
    if (told_close) {
        co_await graceful_close(*conn, options.linger_timeout);
    } else {
        conn->delivery.closing();
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler, ConnectionSet& connections,
                                       ConnectionOptions options) {
    // Answers are sent by a direct call first (see write_all): it must
    // return rather than wait when the socket's buffer is full.
    boost::system::error_code mode_error;
    socket.non_blocking(true, mode_error);
    boost::system::error_code peer_error;
    std::string peer = socket.remote_endpoint(peer_error).address().to_string();
    auto conn = std::make_shared<Http1Connection>(std::move(socket), options.send_stall_timeout);
    const auto admission = mode_error ? ConnectionSet::Admission::refused : connections.add(conn, peer);
    if (admission == ConnectionSet::Admission::refused) {
        conn->close_now();  // every slot has an answer in progress, or the run is being aborted
        co_return;
    }
    // One limit from the start of the connection to the end of its first
    // request head, however the time splits between telling the protocol
    // and reading the head. A run near its cap gives less: a peer that says
    // nothing soon leaves its slot to one that will.
    auto head_time = options.head_timeout;
    if (admission == ConnectionSet::Admission::crowded) head_time = std::min(head_time, options.crowded_head_timeout);
    const auto head_deadline = Clock::now() + head_time;
    conn->stream.expires_at(head_deadline);
    beast::flat_buffer buffer;
    const Protocol protocol = co_await sniff(*conn, buffer);
    if (protocol == Protocol::http2) {
        std::string initial = beast::buffers_to_string(buffer.data());
        conn->stream.expires_never();
        co_await serve_http2(conn->stream.release_socket(), std::move(initial), std::move(handler), connections,
                             options, conn);
    } else if (protocol == Protocol::http1) {
        co_await serve_http1(conn, buffer, handler, options, head_deadline, std::move(peer));
    } else if (!conn->aborted) {
        // Nothing asked, nothing to finish.
        conn->stream.close();
    }
    connections.remove(conn);
}

}  // namespace corvane_sync_server::server
