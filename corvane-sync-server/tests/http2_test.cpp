// The HTTP/2 adapter against real clients (curl, nghttp, h2load) and, where
// a test needs exact control of frames, a small hand-written client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/routes/http_util.hpp"
#include "server/transport/http2.hpp"
#include "server/transport/options.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvane_sync_server::server::ConnectionSet;
using corvane_sync_server::server::FileBody;
using corvane_sync_server::server::Headers;
using corvane_sync_server::server::ConnectionOptions;
using corvane_sync_server::server::OpenFile;
using corvane_sync_server::server::Request;
using corvane_sync_server::server::RequestHandler;
using corvane_sync_server::server::Response;

// Runs serve_http2 inside the test process and checks what its peers see on the wire. The fixture
// owns the files, the routes and a loopback server; each accepted connection gets its own strand,
// has its preface read and goes to the adapter, which calls route for its requests. Tests ask
// through command-line clients run as child processes or through a blocking raw client, and steer
// shutdown through the server's ConnectionSet. Handlers and tests meet in the shared Routes
// counters, and the started and finished counts tell when connections are over.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A file that can't be opened reads as empty, so a transfer that left no body file shows up as an
// empty body.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// The routes the adapter is driven with.

struct Routes {
    // Both the number of handlers /gather waits for and the number of streams nghttp is told to
    // open, so the two can't drift apart.
    static constexpr int gather_count = 20;

    Routes(std::filesystem::path b, std::filesystem::path s) : big(std::move(b)), small(std::move(s)) {}

    std::filesystem::path big;    // several MB
    std::filesystem::path small;  // 1000 bytes
    // /gather: how many arrived, and the timers of those still waiting.
    std::mutex gather_mutex;
    // Guarded by gather_mutex and not set back to zero: a second batch on the same Routes would
    // count from 20 and no longer prove anything.
    int gathered = 0;
    // Plain pointers to timers that live in the coroutine frames of waiting handlers, so each must
    // leave the list before its handler returns.
    std::vector<asio::steady_timer*> gather_waiting;
    // Atomic because handlers raise it on the server's threads while the test thread reads it.
    std::atomic<int> slow_started{0};
    test_support::Watch slow_watch;  // told when /slow begins
};

// Throws inside the handler if the file is missing, which the client sees the same way as /throws.
std::shared_ptr<OpenFile> open_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("can't open " + path.native());
    return std::make_shared<OpenFile>(fd);
}

// Sets no content-length: the tests expect the adapter to work it out from the body, 6 for
// "hello\n".
Response text_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain"});
    r.body = std::move(body);
    return r;
}

// Suspends the coroutine instead of blocking one of the two server threads. The wait's error is
// returned, not thrown, and is ignored here.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_tuple_awaitable);
}

// The request is taken by value so that it stays in the coroutine frame, and `path`, a view of it,
// stays valid across the waits in /slow and /gather.
asio::awaitable<Response> route(Routes* routes, Request request) {
    const std::string_view path = request.path();
    Response r;
    if (path == "/hello") {
        r = text_response(200, "hello\n");
    } else if (path == "/echo") {
        std::string body = request.method + " " + request.target + " " + request.version + "\n";
        // One field per line, so that a test can search for a whole line such as "\nx-custom: Some
        // Value\n".
        for (const auto& h : request.headers) body += h.name + ": " + h.value + "\n";
        r = text_response(200, std::move(body));
    } else if (path == "/big") {
        r.headers.push_back({"content-type", "application/octet-stream"});
        r.body = FileBody{open_file(routes->big), 0, std::filesystem::file_size(routes->big)};
    } else if (path == "/slice") {
        // Bytes 12345 up to, not including, 1012348 of the big file: a start and a length that are
        // multiples of no block size, to catch a wrong offset or a rounded end.
        r.body = FileBody{open_file(routes->big), 12345, 1'000'003};
    } else if (path == "/short-file") {
        // Announces more than the file holds, as when it shrinks under us.
        r.body = FileBody{open_file(routes->small), 0, 5000};
    } else if (path == "/slow") {
        // Raised before the notify: a waiter woken first could still read 0 and go back to sleep.
        ++routes->slow_started;
        routes->slow_watch.notify();
        co_await sleep_for(300ms);
        r = text_response(200, "slow\n");
    } else if (path == "/gather") {
        // Answers only once all the requests of the batch are in a handler
        // together: proof that streams don't wait for each other.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        bool together = false;
        {
            // The lock's block ends before the wait below. Held across a suspension, it would stop
            // the very handlers this one waits for.
            std::lock_guard lock(routes->gather_mutex);
            // Requests 1 to 19 see a count below 20 and register their timers; the 20th sees 20 >=
            // 20, cancels those 19 and answers at once.
            together = ++routes->gathered >= Routes::gather_count;
            if (together) {
                // The last one in wakes the others, each on its own executor.
                for (auto* waiting : routes->gather_waiting)
                    asio::post(waiting->get_executor(), [waiting] { waiting->cancel(); });
                routes->gather_waiting.clear();
            } else {
                routes->gather_waiting.push_back(&timer);
            }
        }
        if (!together) {
            auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
            std::lock_guard lock(routes->gather_mutex);
            // A cancelled wait reports operation_aborted, meaning the last request came in. A
            // timer that ran its full 10 seconds reports no error, and the answer becomes 503.
            together = ec == asio::error::operation_aborted;
            // After a timeout the pointer is still listed and has to go before the timer does.
            // After a wake-up the list was already cleared and nothing is found.
            std::erase(routes->gather_waiting, &timer);
        }
        r = together ? text_response(200, "together\n") : text_response(503, "alone\n");
    } else if (path == "/no-content") {
        r.status = 204;
    } else if (path == "/hop-by-hop") {
        r = text_response(200, "ok");
        // Connection fields of HTTP/1.1 that HTTP/2 forbids; the test expects neither of them in
        // the answer.
        r.headers.push_back({"connection", "keep-alive"});
        r.headers.push_back({"transfer-encoding", "chunked"});
    } else if (path == "/throws") {
        throw std::runtime_error("handler failure");
    } else {
        r.status = 404;
    }
    // The body stays set and is only marked as not to be sent, so the length of the matching GET
    // can still be announced.
    if (request.method == "HEAD") r.omit_body = true;
    co_return r;
}

// ---------------------------------------------------------------------------
// A server on 127.0.0.1 with an ephemeral port: reads the preface as the
// protocol sniffing does, then hands the connection over.

struct TestServer {
    // Listens before any thread runs, so a client may connect as soon as the constructor returns,
    // even if nothing has been accepted yet.
    explicit TestServer(RequestHandler h, std::optional<ConnectionOptions> o = std::nullopt)
        : handler(std::move(h)), options(o) {
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor.listen();
        // Port 0 in the bind lets the kernel choose, so the real number has to be read back.
        port = acceptor.local_endpoint().port();
        asio::co_spawn(acceptor.get_executor(), accept_loop(this), asio::detached);
        // Started after the accept loop is queued: with no work pending, run() would return at
        // once and the thread would end.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    // The order matters. New connections are refused first, the open ones are told to end and get
    // up to ten seconds, and then the loop is stopped. The threads are joined before any member
    // goes, because the coroutines reach this object through a plain pointer.
    ~TestServer() {
        // Posted, not called here, because the accept loop uses the acceptor on its strand and a
        // socket object must not be used from two threads at once.
        asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
        connections.shutdown_all();
        all_finished();
        io.stop();
        for (auto& t : threads) t.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }

    // Every connection that got through its preface has ended.
    bool all_finished() {
        // With nothing started, 0 equals 0 and this is true at once. False means that some
        // connection was still open after ten seconds.
        return tasks_changed.wait([this] { return finished == started; }, 10s);
    }

    static asio::awaitable<void> serve_one(TestServer* server, tcp::socket socket) {
        // The HTTP/2 client preface is 24 bytes long, and async_read completes only when all of
        // them are in or the read fails. A peer that leaves earlier is not counted.
        std::string preface(24, '\0');
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preface), as_tuple_awaitable);
        if (ec) co_return;
        // Counted before the adapter starts, so that the two counts can't be equal while this
        // connection is being served.
        ++server->started;
        server->tasks_changed.notify();
        co_await corvane_sync_server::server::serve_http2(std::move(socket), std::move(preface), server->handler,
                                                          server->connections, server->options.value_or(ConnectionOptions{}));
        // Reached only when serve_http2 returns normally; if it threw, the counts would stay apart
        // and all_finished would run into its limit.
        ++server->finished;
        server->tasks_changed.notify();
    }

    static asio::awaitable<void> accept_loop(TestServer* server) {
        for (;;) {
            // A strand per connection keeps its handlers from running at the same time, while the
            // two threads can still serve different connections in parallel.
            auto [ec, socket] = co_await server->acceptor.async_accept(asio::make_strand(server->io),
                                                                       as_tuple_awaitable);
            // Closing the acceptor in the destructor ends the loop here.
            if (ec) co_return;
            // Copied out first: function arguments are evaluated in no fixed order, so the socket
            // might already be moved from when its executor is asked for.
            asio::any_io_executor ex = socket.get_executor();
            asio::co_spawn(ex, serve_one(server, std::move(socket)), asio::detached);
        }
    }

    // Declared first because the acceptor is built on it, and so destroyed last.
    asio::io_context io;
    tcp::acceptor acceptor{asio::make_strand(io)};
    ConnectionSet connections;
    RequestHandler handler;
    std::optional<ConnectionOptions> options;
    unsigned short port = 0;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    test_support::Watch tasks_changed;
    std::vector<std::thread> threads;
};

// ---------------------------------------------------------------------------
// Running the real clients.

std::string quote(std::string_view s) {
    // Inside single quotes the shell takes everything literally except the quote itself, so that
    // one closes the string, follows escaped and opens it again: it's becomes 'it'\''s'. Without
    // quoting, the & in a query would cut the command in two.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

struct Outcome {
    int exit = -1;
    std::string output;  // standard output and error
};

// Blocks until the command has closed its output and ended. A program that isn't installed doesn't
// throw: the shell exits with 127 and its message is in the output.
Outcome run(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += quote(a) + " ";
    // popen reads standard output alone, but curl writes its errors and its -v trace, where a test
    // looks for GOAWAY, to standard error.
    command += "2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    Outcome outcome;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
    int status = ::pclose(pipe);
    // An exit code exists only after a normal end; death by a signal is reported as -1, which no
    // test takes for success.
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct Fetched {
    int exit = -1;
    std::string log;
    // Stays 0 when the transfer brought no status line.
    unsigned status = 0;
    Headers headers;
    std::string body;

    // Null when the field did not arrive, which is how the tests check that a header is absent.
    const std::string* header(std::string_view name) const {
        return corvane_sync_server::server::find_header(headers, name);
    }
};

class Curl {
public:
    // One transfer over cleartext HTTP/2 with prior knowledge.
    Fetched fetch(const std::string& url, std::vector<std::string> extra = {}) {
        // New file names for each transfer: an answer without a body may write no file, and the
        // body of an earlier one must not be read in its place.
        const auto id = std::to_string(next_++);
        const auto head = dir_.path() / ("head" + id);
        const auto body = dir_.path() / ("body" + id);
        std::vector<std::string> argv = {"curl", "-sS", "--http2-prior-knowledge", "--max-time", "60",
                                         "-D", head.native(), "-o", body.native()};
        // The caller's options go before the URL, after the fixed ones.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        Outcome outcome = run(argv);

        Fetched f;
        f.exit = outcome.exit;
        f.log = std::move(outcome.output);
        f.body = read_file(body);
        std::istringstream lines(read_file(head));
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            // getline cuts at the line feed and leaves the carriage return, which would otherwise
            // end up in the last header value and keep blank lines from looking empty.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (first) {
                // From "HTTP/2 200" the part after the first space is read as a number, 200.
                std::istringstream(line.substr(line.find(' ') + 1)) >> f.status;
                first = false;
                continue;
            }
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // "content-length: 6" becomes the name "content-length" and the value "6", without the
            // space after the colon.
            f.headers.push_back({line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
        }
        return f;
    }

    std::filesystem::path path(std::string_view name) const { return dir_.path() / name; }

private:
    test_support::TempTree dir_;
    int next_ = 0;
};

// ---------------------------------------------------------------------------
// A client that writes and reads frames by hand.

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    // 0 stands for the connection itself; the streams a client opens have odd numbers.
    std::int32_t stream = 0;
    std::string payload;
};

constexpr std::uint8_t frame_data = 0x0;
constexpr std::uint8_t frame_headers = 0x1;
constexpr std::uint8_t frame_rst_stream = 0x3;
constexpr std::uint8_t frame_settings = 0x4;
constexpr std::uint8_t frame_ping = 0x6;
constexpr std::uint8_t frame_goaway = 0x7;
constexpr std::uint8_t frame_window_update = 0x8;
constexpr std::uint8_t flag_end_stream = 0x1;
// The same bit as END_STREAM. Its meaning depends on the frame type: ACK on SETTINGS and PING,
// END_STREAM on DATA and HEADERS.
constexpr std::uint8_t flag_ack = 0x1;
constexpr std::uint8_t flag_end_headers = 0x4;

// Reads four bytes, highest first: 00 01 00 02 gives 65538. Each goes through an unsigned type,
// since a plain char of 0x80 or more could turn negative and spoil the upper bits. The caller
// makes sure that four bytes follow `at`.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

class RawClient {
public:
    explicit RawClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
        // Every receive gives up after ten seconds, so a server that falls silent fails the test
        // instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() { ::close(fd_); }

    // Preface and SETTINGS; the connection window is opened wide so that only
    // stream windows limit the server. One write, as real clients send it: a
    // server shutting down closes an idle connection at once, and a second
    // write would meet a reset.
    void open_session() {
        // The empty SETTINGS keeps the protocol's defaults, among them a stream window of 65535
        // bytes. The update raises the connection window from 65535 to 65535 + 2^30, still under
        // the limit of 2^31 - 1.
        send_bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(frame_settings, 0, 0, "") +
                   frame(frame_window_update, 0, 0, be(1u << 30)));
    }

    void get(std::int32_t stream, std::string_view path) { request(stream, "GET", path); }

    // Stream numbers must be odd and rise from one request to the next on a connection. There is
    // no way to send a body: the frame ends both the head and the stream.
    void request(std::int32_t stream, std::string_view method, std::string_view path) {
        std::string block;
        for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", method},
                                   {":scheme", "http"},
                                   {":path", path},
                                   {":authority", "localhost"}}) {
            // Literal field without indexing, new name, no Huffman coding.
            block += '\0';
            // A single length byte: its top bit would mean Huffman coding and 127 would announce
            // more length bytes, so names and values must stay under 127 bytes. ":method" gives 7
            // and "GET" gives 3.
            block += static_cast<char>(name.size());
            block += name;
            block += static_cast<char>(value.size());
            block += value;
        }
        send_frame(frame_headers, flag_end_headers | flag_end_stream, stream, block);
    }

    void reset(std::int32_t stream) { send_frame(frame_rst_stream, 0, stream, be(0x8 /* CANCEL */)); }

    // A PING carries exactly eight bytes; any other size is a connection error.
    void ping() { send_frame(frame_ping, 0, 0, std::string(8, 'p')); }

    // Waits, without reading anything, until the server has sent something
    // (POLLIN) or ended its side (POLLRDHUP).
    bool wait_for(short event) {
        pollfd p{fd_, event, 0};
        // poll may also report errors or a hang-up nobody asked for, so the wanted bit is checked
        // as well. False after ten seconds without it.
        return ::poll(&p, 1, 10'000) == 1 && (p.revents & event) != 0;
    }

    // Reads up to the server's acknowledgement of our SETTINGS; after it, the
    // server sends nothing unprompted.
    void wait_settled() {
        // Other frames read on the way are dropped, so call this before the first request.
        // Afterwards, input waiting on an idle connection is something new.
        for (;;) {
            auto f = next();
            if (!f) throw std::runtime_error("closed before acknowledging SETTINGS");
            if (f->type == frame_settings && (f->flags & flag_ack) != 0) return;
        }
    }

    // The next frame, or nothing once the server has closed the connection.
    std::optional<Frame> next() {
        // A frame head has nine bytes: three of length, type, flags and four of stream. 00 00 06
        // 00 01 00 00 00 01 is six bytes of DATA that end stream 1. No bytes at all means that the
        // server closed between frames.
        std::string head = receive(9);
        if (head.empty()) return std::nullopt;
        Frame f;
        const std::size_t length = (static_cast<std::uint8_t>(head[0]) << 16) |
                                   (static_cast<std::uint8_t>(head[1]) << 8) | static_cast<std::uint8_t>(head[2]);
        f.type = static_cast<std::uint8_t>(head[3]);
        f.flags = static_cast<std::uint8_t>(head[4]);
        // The top bit is reserved and must be ignored on receipt.
        f.stream = static_cast<std::int32_t>(be32(head, 5) & 0x7fffffff);
        f.payload = receive(length);
        if (f.payload.size() != length) throw std::runtime_error("connection ended inside a frame");
        // As every client must.
        if (f.type == frame_ping && (f.flags & flag_ack) == 0) send_frame(frame_ping, flag_ack, 0, f.payload);
        return f;
    }

private:
    static std::string be(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                static_cast<char>(v)};
    }

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
        // The length field has three bytes, so the first of the four is dropped: a payload of 8
        // gives 00 00 08.
        std::string out = be(static_cast<std::uint32_t>(payload.size())).substr(1);
        out += static_cast<char>(type);
        out += static_cast<char>(flags);
        out += be(static_cast<std::uint32_t>(stream));
        out += payload;
        return out;
    }

    void send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
        send_bytes(frame(type, flags, stream, payload));
    }

    void send_bytes(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error here, where SIGPIPE would kill the test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Exactly `size` bytes, or fewer when the peer closed.
    std::string receive(std::size_t size) {
        std::string out(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
            if (n == 0) break;
            // Covers both the receive timeout and a connection reset; an orderly close is the zero
            // above.
            if (n < 0) throw std::runtime_error("no frame from the server in time");
            got += static_cast<std::size_t>(n);
        }
        // The shorter result is how next() tells a close from a frame. A size of 0 skips the loop
        // and gives an empty payload.
        out.resize(got);
        return out;
    }

    int fd_ = -1;
};

// ---------------------------------------------------------------------------

class Http2Test : public ::testing::Test {
protected:
    // 4198625 bytes: far more than a stream window of 65535, so a download needs many window
    // updates, and not a multiple of a block size.
    static constexpr std::size_t big_size = 4 * 1024 * 1024 + 4321;

    explicit Http2Test(std::optional<ConnectionOptions> options = std::nullopt)
        : content_(test_support::patterned_bytes(big_size)),
          routes_(files_.file("big.bin", content_), files_.file("small.bin", content_.substr(0, 1000))),
          server_([this](Request r) { return route(&routes_, std::move(r)); }, options) {}

    // A request whose handler is still at work when the server begins to
    // shut down: the connection can't close at once.
    void shut_down_during_slow_answer(RawClient& client) {
        // Waits until the handler has really begun, since a shutdown that came before the request
        // would find the connection idle. The handler then sleeps 300 ms, and shutdown_all has to
        // land within that time. Callers wrap this in ASSERT_NO_FATAL_FAILURE, as a failed
        // assertion here only leaves this method.
        client.open_session();
        client.wait_settled();
        client.get(1, "/slow");
        ASSERT_TRUE(routes_.slow_watch.wait([&] { return routes_.slow_started > 0; }, 10s));
        server_.connections.shutdown_all();
    }

    test_support::TempTree files_;
    std::string content_;
    Routes routes_;
    // Declared after the routes and so destroyed before them: its threads are joined while the
    // routes its handlers point to still exist.
    TestServer server_;
    Curl curl_;
};

TEST_F(Http2Test, AnswersWithTheHandlersStatusHeadersAndBody) {
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
        std::optional<std::string> content_length;  // nothing: no such header
    };
    const Case cases[] = {
        {"/hello", 200, "hello\n", "6"},
        // No body allowed, so no length either.
        {"/no-content", 204, "", std::nullopt},
        {"/throws", 500, "", "0"},
        {"/missing", 404, "", "0"},
        // HTTP/1.1 connection fields would make the peer drop the answer.
        {"/hop-by-hop", 200, "ok", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetched f = curl_.fetch(server_.url(c.path));
        ASSERT_EQ(f.exit, 0) << f.log;
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.body, c.body);
        const std::string* length = f.header("content-length");
        // A missing header becomes nullopt, which keeps "no length" (/no-content) apart from a
        // length of "0" (/missing).
        EXPECT_EQ(length ? std::optional(*length) : std::nullopt, c.content_length);
        EXPECT_EQ(f.header("connection"), nullptr);
        EXPECT_EQ(f.header("transfer-encoding"), nullptr);
        const std::string* date = f.header("date");
        ASSERT_NE(date, nullptr);
        const auto made = corvane_sync_server::server::parse_http_date(*date);
        ASSERT_TRUE(made) << *date;
        // Leaves room for a slow transfer between the making of the date and this check.
        EXPECT_LE(std::abs(*made - std::time(nullptr)), 5);
    }
    Fetched hello = curl_.fetch(server_.url("/hello"));
    ASSERT_NE(hello.header("content-type"), nullptr);
    EXPECT_EQ(*hello.header("content-type"), "text/plain");
}

TEST_F(Http2Test, HandlerSeesMethodRawTargetVersionAndLowerCaseFields) {
    Fetched f = curl_.fetch(server_.url("/echo?a=1&b=%20x%2F"), {"-H", "X-Custom: Some Value"});
    ASSERT_EQ(f.exit, 0) << f.log;
    std::istringstream lines(f.body);
    std::string first;
    std::getline(lines, first);
    // The target comes through undecoded and with its query: %20 and %2F are still there.
    EXPECT_EQ(first, "GET /echo?a=1&b=%20x%2F HTTP/2.0");
    EXPECT_NE(f.body.find("\nx-custom: Some Value\n"), std::string::npos) << f.body;
    // The authority arrives as a pseudo-header; handlers find it as "host".
    EXPECT_NE(f.body.find("\nhost: 127.0.0.1:" + std::to_string(server_.port) + "\n"), std::string::npos)
        << f.body;
    // A pseudo-header passed on as a field would be echoed at the start of a line, as ":method:
    // GET".
    EXPECT_EQ(f.body.find("\n:"), std::string::npos) << "pseudo-headers leaked: " << f.body;
}

TEST_F(Http2Test, StreamsFileBodiesByteExact) {
    Fetched whole = curl_.fetch(server_.url("/big"));
    ASSERT_EQ(whole.exit, 0) << whole.log;
    EXPECT_EQ(whole.status, 200u);
    ASSERT_NE(whole.header("content-length"), nullptr);
    EXPECT_EQ(*whole.header("content-length"), std::to_string(big_size));
    // Compared inside EXPECT_TRUE so that a failure prints the size, not two bodies of 4 MB.
    EXPECT_TRUE(whole.body == content_) << "body of " << whole.body.size() << " bytes differs";

    Fetched slice = curl_.fetch(server_.url("/slice"));
    ASSERT_EQ(slice.exit, 0) << slice.log;
    EXPECT_TRUE(slice.body == content_.substr(12345, 1'000'003)) << "slice of " << slice.body.size() << " bytes differs";

    // HEAD: the length of the GET answer, and the stream ends with the headers.
    Fetched head = curl_.fetch(server_.url("/big"), {"--head"});
    ASSERT_EQ(head.exit, 0) << head.log;
    EXPECT_EQ(head.status, 200u);
    ASSERT_NE(head.header("content-length"), nullptr);
    EXPECT_EQ(*head.header("content-length"), std::to_string(big_size));
    // Asked again by hand because curl doesn't show which frame carried the end of the stream.
    RawClient client(server_.port);
    client.open_session();
    client.request(1, "HEAD", "/big");
    for (;;) {
        auto f = client.next();
        ASSERT_TRUE(f.has_value()) << "closed before the answer";
        // SETTINGS and other connection frames come on stream 0, in between.
        if (f->stream != 1) continue;
        ASSERT_EQ(f->type, frame_headers) << "HEAD answered with a body";
        EXPECT_NE(f->flags & flag_end_stream, 0);
        break;
    }
}

TEST_F(Http2Test, RunsTheStreamsOfOneConnectionConcurrently) {
    // nghttp sends all twenty on one connection; each handler waits for the
    // others, so a single one held back would leave them all at 503.
    Outcome gathered = run({"nghttp", "-n", "-s", "-m", std::to_string(Routes::gather_count), server_.url("/gather")});
    ASSERT_EQ(gathered.exit, 0) << gathered.output;
    std::istringstream lines(gathered.output);
    std::string line;
    int ok = 0;
    while (std::getline(lines, line)) {
        // nghttp prints a statistics line for each request with its status and path; both must
        // match, so other output isn't counted.
        if (line.find(" 200 ") != std::string::npos && line.find("/gather") != std::string::npos) ++ok;
    }
    EXPECT_EQ(ok, Routes::gather_count) << gathered.output;

    // Many small and large answers interleaved on two connections.
    Outcome load = run({"h2load", "-n", "200", "-c", "2", "-m", "10", server_.url("/hello"), server_.url("/slice")});
    // 200 requests over two connections with up to ten streams open on each, taking the two paths
    // in turn.
    ASSERT_EQ(load.exit, 0) << load.output;
    EXPECT_NE(load.output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << load.output;
    EXPECT_NE(load.output.find("status codes: 200 2xx"), std::string::npos) << load.output;
}

TEST_F(Http2Test, StreamsResetByThePeerAreDroppedAndTheConnectionGoesOn) {
    RawClient client(server_.port);
    client.open_session();
    // Reset while its handler is still running.
    client.get(1, "/slow");
    client.reset(1);
    // Reset while its body waits for a window update.
    client.get(3, "/big");
    std::size_t received = 0;
    // No window update is sent for stream 3, so the server has to stop after 65535 of the file's
    // 4198625 bytes, with the rest of the answer pending.
    while (received < 65535) {
        auto f = client.next();
        ASSERT_TRUE(f.has_value()) << "closed during the body";
        if (f->type == frame_data && f->stream == 3) received += f->payload.size();
    }
    EXPECT_EQ(received, 65535u) << "more than the stream window was sent";
    client.reset(3);
    // Started after stream 1, so it ends after stream 1's handler would have
    // answered.
    client.get(5, "/slow");

    std::string body;
    bool ended = false;
    // Stream 5 has a window of its own, so it must end even though stream 3 was cut while blocked.
    while (!ended) {
        auto f = client.next();
        ASSERT_TRUE(f.has_value()) << "closed before stream 5 ended";
        EXPECT_FALSE(f->stream == 1 && f->type == frame_headers) << "answer sent on a reset stream";
        EXPECT_NE(f->type, frame_goaway);
        if (f->stream != 5) continue;
        if (f->type == frame_data) body += f->payload;
        ended = (f->flags & flag_end_stream) != 0;
    }
    EXPECT_EQ(body, "slow\n");
}

TEST_F(Http2Test, FileEndingEarlyResetsOnlyItsStream) {
    // Set up before the request, so that the message about the short file can't be logged unseen.
    test_support::LogCapture log("corvane_sync_server::server");
    RawClient client(server_.port);
    client.open_session();
    client.get(1, "/short-file");
    client.get(3, "/hello");

    std::optional<std::uint32_t> reset_code;
    std::size_t short_bytes = 0;
    std::string hello;
    bool hello_ended = false;
    // The two streams may finish in either order, so the loop goes on until it has seen the end of
    // both.
    while (!reset_code || !hello_ended) {
        auto f = client.next();
        ASSERT_TRUE(f.has_value()) << "connection closed";
        if (f->stream == 1 && f->type == frame_data) {
            short_bytes += f->payload.size();
            EXPECT_EQ(f->flags & flag_end_stream, 0) << "a short body must not end as if complete";
        }
        // The payload of RST_STREAM is just its four-byte error code.
        if (f->stream == 1 && f->type == frame_rst_stream) reset_code = be32(f->payload, 0);
        if (f->stream == 3 && f->type == frame_data) {
            hello += f->payload;
            hello_ended = (f->flags & flag_end_stream) != 0;
        }
    }
    EXPECT_EQ(*reset_code, 0x2u);  // INTERNAL_ERROR
    EXPECT_LT(short_bytes, 5000u);
    EXPECT_EQ(hello, "hello\n");
    auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("can't read file") != std::string::npos;
    }));
}

TEST_F(Http2Test, HeadsOverTheSizeCapAreAnswered431) {
    struct Case {
        std::size_t value_size;
        unsigned status;
    };
    // The cap counts name + value + 32 per field, pseudo-headers included.
    for (const Case c : {Case{14'000, 200}, Case{17'000, 431}}) {
        SCOPED_TRACE(c.value_size);
        // With 14000 the field counts 5 + 14000 + 32 = 14037, leaving 2347 of the 16384 for the
        // other fields. With 17000 the value alone is over the cap.
        Fetched f = curl_.fetch(server_.url("/echo"), {"-H", "x-big: " + std::string(c.value_size, 'v')});
        // A head over the cap still gets a complete answer: curl would report a reset stream or
        // connection with another exit code.
        ASSERT_EQ(f.exit, 0) << f.log;
        EXPECT_EQ(f.status, c.status);
        if (c.status == 200) {
            EXPECT_NE(f.body.find(std::string(c.value_size, 'v')), std::string::npos);
        }
    }
}

TEST_F(Http2Test, ShutdownLetsADownloadInProgressFinish) {
    // A client reading at 2 MB/s is still downloading when shutdown comes.
    const auto out = curl_.path("slow-download");
    // run() blocks until curl ends, so it needs a thread of its own while this one begins the
    // shutdown. At this rate the 4198625 bytes take about two seconds.
    auto download = std::async(std::launch::async, [&] {
        return run({"curl", "-sS", "-v", "--http2-prior-knowledge", "--limit-rate", "2M", "--max-time", "60", "-o",
                    out.native(), server_.url("/big")});
    });
    ASSERT_TRUE(test_support::wait_for_bytes(out, 10s)) << "download did not start";
    ASSERT_LT(std::filesystem::file_size(out), big_size) << "download ended before shutdown; test proves nothing";

    server_.connections.shutdown_all();
    Outcome outcome = download.get();
    EXPECT_EQ(outcome.exit, 0) << outcome.output;
    EXPECT_TRUE(read_file(out) == content_) << "download differs after shutdown";
    EXPECT_NE(outcome.output.find("GOAWAY"), std::string::npos) << outcome.output;
    EXPECT_TRUE(server_.all_finished())
        << "serve_http2 did not return after the download";

    // A connection that arrives once shutdown began is told to go away and
    // closed.
    RawClient late(server_.port);
    late.open_session();
    std::optional<Frame> goaway;
    while (auto f = late.next()) {
        // Keeps the last GOAWAY if there are several. The loop ending at all shows that the server
        // closed the connection.
        if (f->type == frame_goaway) goaway = f;
    }
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(be32(goaway->payload, 0), 0u);  // last stream id: none taken
    EXPECT_EQ(be32(goaway->payload, 4), 0u);  // NO_ERROR
}

TEST_F(Http2Test, ShutdownStillTakesRequestsAlreadyOnTheirWay) {
    RawClient client(server_.port);
    ASSERT_NO_FATAL_FAILURE(shut_down_during_slow_answer(client));
    // The server's first GOAWAY is here but unread when the next request
    // leaves: from the client's side the two crossed.
    ASSERT_TRUE(client.wait_for(POLLIN));
    client.get(3, "/hello");

    // Kept by stream, since the frames of the two answers may arrive mixed.
    std::map<std::int32_t, std::string> bodies;
    std::optional<std::uint32_t> last_stream;
    while (auto f = client.next()) {
        if (f->type == frame_data) bodies[f->stream] += f->payload;
        // Overwritten by each GOAWAY, so what remains is the server's final word.
        if (f->type == frame_goaway) last_stream = be32(f->payload, 0);
    }
    EXPECT_EQ(bodies[1], "slow\n");
    EXPECT_EQ(bodies[3], "hello\n");
    ASSERT_TRUE(last_stream.has_value());
    EXPECT_EQ(*last_stream, 3u) << "the final GOAWAY names the last stream taken";
}

TEST_F(Http2Test, FramesArrivingAfterTheLastAnswerDontCostThePeerItsTail) {
    // Closing a socket with unread input makes the kernel reset the
    // connection, and the peer then loses what it has not read yet.
    RawClient client(server_.port);
    ASSERT_NO_FATAL_FAILURE(shut_down_during_slow_answer(client));
    ASSERT_TRUE(client.wait_for(POLLRDHUP));
    // Everything is in our receive buffer, unread; now a frame crosses the
    // server's close. Once the server's side has ended (it lingers, reading,
    // for a while), it has read the frame or reset the connection over it.
    client.ping();
    // Nothing has been read up to here, so the whole answer depends on how the server closed.
    ASSERT_TRUE(server_.all_finished());

    std::string body;
    bool ended = false;
    bool goaway = false;
    // After a reset, the receive would fail and next() would throw; an orderly close ends the loop
    // with nullopt.
    while (auto f = client.next()) {
        if (f->type == frame_goaway) goaway = true;
        if (f->stream == 1 && f->type == frame_data) {
            body += f->payload;
            ended = (f->flags & flag_end_stream) != 0;
        }
    }
    EXPECT_TRUE(goaway);
    EXPECT_TRUE(ended);
    EXPECT_EQ(body, "slow\n");
}

// With the idle timeout cut short so that the tests can wait it out.
class Http2IdleTest : public Http2Test {
protected:
    // The limits not named keep their defaults. 150 ms is half the time /slow takes, so a timer
    // that ignored running handlers would cut that answer off.
    Http2IdleTest() : Http2Test(ConnectionOptions{.idle_timeout = 150ms, .linger_timeout = 2s}) {}
};

TEST_F(Http2IdleTest, IdleConnectionGetsGoawayThenClose) {
    std::vector<std::uint8_t> types;
    std::optional<Frame> goaway;
    {
        // The block closes the client's socket before all_finished is asked, so the server sees
        // the peer's end and needn't linger for the full two seconds.
        RawClient client(server_.port);
        client.open_session();
        while (auto f = client.next()) {
            types.push_back(f->type);
            if (f->type == frame_goaway) goaway = f;
        }
    }
    ASSERT_TRUE(goaway.has_value()) << "closed without GOAWAY";
    EXPECT_EQ(be32(goaway->payload, 4), 0u);  // NO_ERROR
    // There is a last element, because the assertion above proved that at least one frame came.
    EXPECT_EQ(types.back(), frame_goaway) << "frames after GOAWAY";
    EXPECT_TRUE(server_.all_finished());
}

TEST_F(Http2IdleTest, AnswersInProgressOutlastTheIdleTimeout) {
    // A handler slower than the idle timeout.
    Fetched slow = curl_.fetch(server_.url("/slow"));
    ASSERT_EQ(slow.exit, 0) << slow.log;
    EXPECT_EQ(slow.body, "slow\n");
    // A body whose reader is slower than the idle timeout, by far.
    Fetched big = curl_.fetch(server_.url("/big"), {"--limit-rate", "4M"});
    // At 4 MB/s the body takes about a second, several times the idle timeout, with the stream
    // open throughout.
    ASSERT_EQ(big.exit, 0) << big.log;
    EXPECT_TRUE(big.body == content_) << "body of " << big.body.size() << " bytes differs";
}

}  // namespace
