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
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
    explicit Http1Connection(tcp::socket socket) : stream(std::move(socket)) {}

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
            close_with_reset(self->stream.socket());
        });
    }

    void close_now() {
        aborted = true;
        stream.close();
    }

    beast::tcp_stream stream;
    bool stopping = false;
    bool busy = false;     // from a complete request head to the end of its answer
    bool aborted = false;  // closed at once; nothing more to do
};

#ifdef __linux__
// As much as one call may hand over: a call stops anyway once the socket's
// buffer is full, so a large figure costs no fairness and saves calls and
// wake-ups per gigabyte.
constexpr std::size_t sendfile_chunk = 4 * 1024 * 1024;
#endif

asio::awaitable<bool> send_file(tcp::socket& socket, FileBody body) {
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
            if (body.watch) body.watch->sent(static_cast<std::uint64_t>(n));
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
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), tuple_awaitable);
        if (ec) co_return false;
        if (body.watch) body.watch->sent(static_cast<std::uint64_t>(n));
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
#endif
    co_return true;
}

// A small file is read and sent with its head in one write; a large one
// goes straight from the page cache to the socket after the head.
std::optional<std::string> read_small_file(const FileBody& body) {
    if (body.length > FileBody::chunk_size) return std::nullopt;
    std::string text(static_cast<std::size_t>(body.length), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(body.file->fd(), text.data() + done, text.size() - done,
                            static_cast<off_t>(body.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// The response head, written by hand: it is a few lines of text, and one
// string to send with the body in a single write.
std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    std::string head;
    head.reserve(256);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(response.status));
    head += "\r\n";
    for (const auto& h : response.headers) {
        if (h.name == "content-length") continue;  // the response value decides it, below
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (auto length = response.content_length()) {
        head += "content-length: ";
        head += *length;
        head += "\r\n";
    }
    // Say so only where it differs from the version's default.
    if (version == 10 && keep_alive) head += "connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

// Sends the buffers whole. A small answer nearly always fits the socket's
// buffer: it goes in one call made here, and only what does not fit waits
// for the socket, which saves a round through the event loop per request.
// (The socket is non-blocking: a call that can't send returns at once.)
asio::awaitable<bool> write_all(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers) {
    boost::system::error_code ec;
    const std::size_t total = asio::buffer_size(buffers);
    std::size_t sent = socket.send(buffers, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
        co_return false;
    }
    if (sent == total) co_return true;
    auto rest = asio::buffer_sequence_begin(buffers);
    std::array<asio::const_buffer, 2> left{};
    std::size_t n = 0;
    for (; rest != asio::buffer_sequence_end(buffers); ++rest) {
        if (sent >= rest->size()) {
            sent -= rest->size();
            continue;
        }
        left[n++] = *rest + sent;
        sent = 0;
    }
    auto [write_error, written] = co_await asio::async_write(socket, left, tuple_awaitable);
    co_return !write_error;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response, unsigned version,
                                     bool keep_alive) {
    const bool send_body = response.sends_body();
    const std::string head = response_head(response, version, keep_alive);

    std::optional<std::string> text;
    if (auto* s = std::get_if<std::string>(&response.body)) {
        text = std::move(*s);
    } else if (send_body) {
        text = read_small_file(std::get<FileBody>(response.body));
    }
    if (!send_body || text) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), send_body ? asio::buffer(*text) : asio::const_buffer()};
        if (!co_await write_all(stream.socket(), buffers)) co_return false;
        if (const auto* file = std::get_if<FileBody>(&response.body); send_body && file && file->watch) {
            file->watch->sent(text->size());
        }
        co_return true;
    }
#ifdef __linux__
    // Corked, the head goes out with the body's first bytes and every
    // segment is full; uncorked at the end, the last one goes at once.
    const int on = 1, off = 0;
    ::setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
    auto [ec, n] = co_await asio::async_write(stream.socket(), asio::buffer(head), tuple_awaitable);
    if (ec) co_return false;
    const bool sent = co_await send_file(stream.socket(), std::get<FileBody>(std::move(response.body)));
#ifdef __linux__
    ::setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
#endif
    co_return sent;
}

// Stop sending, then read and drop what the peer still sends until it closes
// (bounded): closing with unread data makes the kernel reset the connection,
// and the peer would lose the end of our last answer.
asio::awaitable<void> graceful_close(beast::tcp_stream& stream, Clock::duration linger) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(linger);
    char sink[4096];
    while (true) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec) break;
    }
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
                                  Clock::time_point head_deadline) {
    auto& stream = conn->stream;
    beast::error_code peer_ec;
    const std::string peer = stream.socket().remote_endpoint(peer_ec).address().to_string();
    // Whether our last answer said we close: the peer may still be sending
    // (the rest of a refused head, pipelined requests) and must not be reset
    // before it has read that answer. After a keep-alive answer a peer sends
    // only a new request, which it could lose to our close anyway.
    bool told_close = false;
    while (!conn->stopping) {
        if (buffer.size() == 0) {
            stream.expires_after(options.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), tuple_awaitable);
            if (ec) break;
            buffer.commit(n);
            head_deadline = Clock::now() + options.head_timeout;
        }
        // A head that is already in the buffer, as it nearly always is, is
        // read here; only one that is still arriving is read on, within the
        // head's time limit.
        RequestReader reader;
        beast::error_code ec;
        buffer.consume(reader.put(buffer.data(), ec));
        if (ec == http::error::need_more || (!ec && !reader.is_done())) {
            stream.expires_at(head_deadline);
            auto [read_error, n] = co_await http::async_read(stream, buffer, reader, tuple_awaitable);
            ec = read_error;
        }
        if (ec) {
            // A request we can't take gets a status, not a silent close.
            if (const unsigned status = refusal_status(ec); status != 0 && !conn->aborted) {
                stream.expires_after(options.head_timeout);
                told_close = co_await write_response(stream, status_only(status), 11, false);
            }
            break;
        }
        conn->busy = true;
        stream.expires_never();  // a download may take as long as it takes
        const bool wants_keep_alive = reader.keep_alive();
        reader.request.peer = peer;
        Response response;
        try {
            response = co_await handler(std::move(reader.request));
        } catch (const std::exception&) {
            response = status_only(500);
        }
        const bool keep_alive = wants_keep_alive && !conn->stopping;
        const bool written = co_await write_response(stream, std::move(response), reader.version, keep_alive);
        conn->busy = false;
        if (!written) break;
        if (!keep_alive) {
            told_close = true;
            break;
        }
    }
    if (conn->aborted) co_return;
    if (told_close) {
        co_await graceful_close(stream, options.linger_timeout);
    } else {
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
    auto conn = std::make_shared<Http1Connection>(std::move(socket));
    if (mode_error || !connections.add(conn)) {
        conn->close_now();  // over the cap, or the run is being aborted
        co_return;
    }
    // One limit from the start of the connection to the end of its first
    // request head, however the time splits between telling the protocol
    // and reading the head.
    const auto head_deadline = Clock::now() + options.head_timeout;
    conn->stream.expires_at(head_deadline);
    beast::flat_buffer buffer;
    const Protocol protocol = co_await sniff(*conn, buffer);
    if (protocol == Protocol::http2) {
        std::string initial = beast::buffers_to_string(buffer.data());
        conn->stream.expires_never();
        co_await serve_http2(conn->stream.release_socket(), std::move(initial), std::move(handler), connections,
                             options, conn);
    } else if (protocol == Protocol::http1) {
        co_await serve_http1(conn, buffer, handler, options, head_deadline);
    } else if (!conn->aborted) {
        // Nothing asked, nothing to finish.
        conn->stream.close();
    }
    connections.remove(conn);
}

}  // namespace corvane_sync_server::server
