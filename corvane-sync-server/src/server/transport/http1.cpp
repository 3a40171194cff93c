#include "server/transport/http1.hpp"

#include <sys/socket.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/transport/http2.hpp"
#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Request bodies mean nothing to our routes; take small ones and drop them.
constexpr std::uint64_t max_request_body = 64 * 1024;

class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection> {
public:
    explicit Http1Connection(beast::tcp_stream stream) : stream(std::move(stream)) {}

    void request_shutdown() override {
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            self->stopping = true;
            // Idle: stop waiting for a request. Busy: the loop closes after
            // the response in progress.
            if (!self->busy) self->stream.cancel();
        });
    }

    beast::tcp_stream stream;
    bool stopping = false;
    bool busy = false;
};

asio::awaitable<bool> send_file(tcp::socket& socket, FileBody body) {
    std::uint64_t left = body.length;
#ifdef __linux__
    // Straight from the page cache to the socket, one chunk per call.
    socket.native_non_blocking(true);
    off_t offset = static_cast<off_t>(body.offset);
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, FileBody::chunk_size));
        ssize_t n = ::sendfile(socket.native_handle(), body.file->fd(), &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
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
std::string response_head(const Response& response, std::uint64_t size, bool status_has_body, unsigned version,
                          bool keep_alive) {
    std::string head;
    head.reserve(256);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(response.status));
    head += "\r\n";
    for (const auto& h : response.headers) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (status_has_body && response.header("content-length") == nullptr) {
        head += "content-length: ";
        head += std::to_string(size);
        head += "\r\n";
    }
    // Say so only where it differs from the version's default.
    if (version == 10 && keep_alive) head += "connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response, unsigned version,
                                     bool keep_alive) {
    const std::uint64_t size = response.body_size();
    const bool status_has_body = response.status >= 200 && response.status != 204 && response.status != 304;
    const bool send_body = status_has_body && !response.omit_body && size > 0;
    const std::string head = response_head(response, size, status_has_body, version, keep_alive);

    std::optional<std::string> text;
    if (auto* s = std::get_if<std::string>(&response.body)) {
        text = std::move(*s);
    } else if (send_body) {
        text = read_small_file(std::get<FileBody>(response.body));
    }
    if (!send_body || text) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), send_body ? asio::buffer(*text) : asio::const_buffer()};
        auto [ec, n] = co_await asio::async_write(stream.socket(), buffers, tuple_awaitable);
        co_return !ec;
    }
    auto [ec, n] = co_await asio::async_write(stream.socket(), asio::buffer(head), tuple_awaitable);
    if (ec) co_return false;
    co_return co_await send_file(stream.socket(), std::get<FileBody>(std::move(response.body)));
}

Request to_request(const http::request<http::string_body>& message) {
    Request r;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    r.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        r.headers.push_back({std::move(name), std::string(field.value())});
    }
    return r;
}

// Stop sending, then read and drop what the peer still sends until it closes
// (bounded): closing with unread data makes the kernel reset the connection,
// and the peer would lose the end of our last response.
asio::awaitable<void> graceful_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    char sink[4096];
    while (true) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec) break;
    }
    stream.socket().close(ec);
}

asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, RequestHandler handler,
                                  ConnectionSet& connections) {
    auto conn = std::make_shared<Http1Connection>(std::move(stream));
    connections.add(conn);
    while (!conn->stopping) {
        if (buffer.size() == 0) {
            conn->stream.expires_after(limits::idle_timeout);
            auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(8192), tuple_awaitable);
            if (ec) break;
            buffer.commit(n);
        }
        conn->stream.expires_after(limits::request_head_timeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits::max_header_bytes));
        parser.body_limit(max_request_body);
        auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser, tuple_awaitable);
        if (ec) {
            // A request we can't take gets a status, not a silent close.
            unsigned status = 0;
            if (ec == http::error::header_limit) {
                status = 431;
            } else if (ec == http::error::body_limit) {
                status = 413;
            } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                status = 400;
            }
            if (status != 0) {
                conn->stream.expires_after(limits::request_head_timeout);
                co_await write_response(conn->stream, status_only(status), 11, false);
            }
            break;
        }
        conn->busy = true;
        conn->stream.expires_never();  // a download may take as long as it takes
        auto message = parser.release();
        const bool wants_keep_alive = message.keep_alive();
        Response response;
        try {
            response = co_await handler(to_request(message));
        } catch (const std::exception&) {
            response = status_only(500);
        }
        const bool keep_alive = wants_keep_alive && !conn->stopping;
        const bool written = co_await write_response(conn->stream, std::move(response), message.version(), keep_alive);
        conn->busy = false;
        if (!written || !keep_alive) break;
    }
    co_await graceful_close(conn->stream);
    connections.remove(conn);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, RequestHandler handler, ConnectionSet& connections) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Read until the first bytes tell the protocol: the HTTP/2 preface, or
    // anything that departs from it.
    stream.expires_after(limits::request_head_timeout);
    bool http2 = false;
    while (true) {
        auto have = beast::buffers_to_string(buffer.data());
        std::size_t n = std::min(have.size(), http2_preface.size());
        if (std::string_view(have).substr(0, n) != http2_preface.substr(0, n)) break;
        if (have.size() >= http2_preface.size()) {
            http2 = true;
            break;
        }
        auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
        if (ec) co_return;  // closed, or said nothing in time
        buffer.commit(got);
    }
    if (http2) {
        std::string initial = beast::buffers_to_string(buffer.data());
        stream.expires_never();
        co_await serve_http2(stream.release_socket(), std::move(initial), std::move(handler), connections);
        co_return;
    }
    co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), connections);
}

}  // namespace corvane_sync_server::server
