// Whole connections on loopback, from the first byte: telling the protocols
// apart, HTTP/1.1 requests the server must refuse, shutdown, abort and the
// cap on connections. Clients are raw sockets so that each test controls
// exactly what is sent and when.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "h2_frames.hpp"
#include "server/routes/http_util.hpp"
#include "server/transport/http1.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_sync_server::server::ConnectionOptions;
using corvane_sync_server::server::ConnectionSet;
using corvane_sync_server::server::FileBody;
using corvane_sync_server::server::OpenFile;
using corvane_sync_server::server::Request;
using corvane_sync_server::server::RequestHandler;
using corvane_sync_server::server::Response;
using corvane_sync_server::server::status_only;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Limits no test should ever reach: a test that waits on one of them fails
// by its own, much shorter, bound instead.
constexpr ConnectionOptions far_limits{
    .head_timeout = 60s, .crowded_head_timeout = 60s, .idle_timeout = 60s, .linger_timeout = 60s, .send_stall_timeout = 60s};

// ---------------------------------------------------------------------------
// The routes.

struct Routes {
    std::filesystem::path big;        // large enough to fill every socket buffer
    // /slow waits until release(). The wake goes through the connection's
    // own executor, so it comes after anything posted there before it.
    std::mutex slow_mutex;
    bool released = false;
    asio::steady_timer* slow_timer = nullptr;
    bool slow_waiting() {
        std::lock_guard lock(slow_mutex);
        return slow_timer != nullptr;
    }
    void release() {
        std::lock_guard lock(slow_mutex);
        released = true;
        if (slow_timer) asio::post(slow_timer->get_executor(), [t = slow_timer] { t->cancel(); });
    }
    std::vector<std::string> paths;    // every request that reached a handler
    std::mutex mutex;
    test_support::Watch seen;          // told of every request that reaches a handler
};

// 60,000 bytes that say which request they answer.
std::string sized_body(std::string_view tag) {
    std::string body;
    body.reserve(60'000 + tag.size() + 1);
    while (body.size() < 60'000) (body += tag) += ';';
    body.resize(60'000);
    return body;
}

Response text(std::string body) {
    Response r = status_only(200);
    r.headers.push_back({"content-type", "text/plain"});
    r.body = std::move(body);
    return r;
}

asio::awaitable<Response> route(Routes* routes, Request request) {
    {
        std::lock_guard lock(routes->mutex);
        routes->paths.push_back(request.target);
    }
    routes->seen.notify();
    Response r;
    const std::string_view path = request.path();
    if (path == "/hello") {
        r = text("hello\n");
    } else if (path == "/echo") {
        std::string body;
        for (const auto& h : request.headers) body += h.name + ": " + h.value + "\n";
        r = text(std::move(body));
    } else if (path == "/sized") {
        r = text(sized_body(request.target.substr(request.target.find('?') + 1)));
    } else if (path == "/given-length") {
        r = text("hello");
        r.headers.push_back({"content-length", "5"});
    } else if (path == "/no-content") {
        r = status_only(204);
        r.headers.push_back({"content-length", "0"});
    } else if (path == "/slow") {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        bool waiting = false;
        {
            std::lock_guard lock(routes->slow_mutex);
            if (!routes->released) routes->slow_timer = &timer;
            waiting = !routes->released;
        }
        routes->seen.notify();
        if (waiting) {
            co_await timer.async_wait(as_tuple_awaitable);
            std::lock_guard lock(routes->slow_mutex);
            routes->slow_timer = nullptr;
        }
        r = text("slow\n");
    } else if (path == "/big") {
        int fd = ::open(routes->big.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("can't open the big file");
        r.body = FileBody{std::make_shared<OpenFile>(fd), 0, std::filesystem::file_size(routes->big)};
    } else {
        r = status_only(404);
    }
    if (request.method == "HEAD") r.omit_body = true;
    co_return r;
}

// ---------------------------------------------------------------------------
// A server on 127.0.0.1 that runs connections as a run does: counted in a
// ConnectionSet from before each task starts until it ends.

class Server {
public:
    explicit Server(Routes& routes, ConnectionOptions options = far_limits,
                    std::optional<std::size_t> max_connections = std::nullopt)
        : connections(max_connections),
          handler_([&routes](Request r) { return route(&routes, std::move(r)); }),
          options_(options) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(acceptor_.get_executor(), accept_loop(this), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~Server() {
        asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
        connections.abort_all();
        tasks_ended(10s);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Whether every connection task has ended within `limit`.
    bool tasks_ended(std::chrono::milliseconds limit) {
        auto done = asio::co_spawn(io_, connections.wait_empty(), asio::use_future);
        return done.wait_for(limit) == std::future_status::ready;
    }

    // Waits until `count` connections have been accepted.
    bool accepted_at_least(int count) {
        return accepted_watch_.wait([&] { return accepted_ >= count; }, 10s);
    }

    ConnectionSet connections;
    unsigned short port = 0;

private:
    static asio::awaitable<void> serve(Server* server, tcp::socket socket) {
        try {
            co_await corvane_sync_server::server::serve_connection(std::move(socket), server->handler_,
                                                                   server->connections, server->options_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a connection threw: " << e.what();
        }
        server->connections.task_finished();
    }

    static asio::awaitable<void> accept_loop(Server* server) {
        for (;;) {
            auto [ec, socket] = co_await server->acceptor_.async_accept(asio::make_strand(server->io_),
                                                                        as_tuple_awaitable);
            if (ec) co_return;
            server->connections.task_started();
            ++server->accepted_;
            server->accepted_watch_.notify();
            asio::any_io_executor ex = socket.get_executor();
            asio::co_spawn(ex, serve(server, std::move(socket)), asio::detached);
        }
    }

    asio::io_context io_;
    // Keeps the threads running while the test waits on them with nothing
    // else to do.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{asio::make_strand(io_)};
    RequestHandler handler_;
    ConnectionOptions options_;
    std::atomic<int> accepted_{0};
    test_support::Watch accepted_watch_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The client.

class Client {
public:
    // `receive_buffer`: a small one makes the server's sends come up short.
    // `source`: the loopback address to connect from, when not 127.0.0.1.
    explicit Client(unsigned short port, int receive_buffer = 0, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                throw std::runtime_error("bind failed");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~Client() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads what arrives until the server closes or `limit` passes.
    // True when the server closed (end of stream or reset).
    bool read_until_closed(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        char buffer[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads until `text` has arrived `times` times in all, or `limit` passes.
    bool read_until_seen(std::string_view text, std::size_t times, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        char buffer[65536];
        while (count_of(text) < times) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::size_t count_of(std::string_view text) const {
        std::size_t n = 0;
        for (auto at = received.find(text); at != std::string::npos; at = received.find(text, at + text.size())) ++n;
        return n;
    }

    // Waits until the peer's socket has taken everything sent so far
    // (acknowledged: on loopback, in its receive queue).
    bool all_sent_taken(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            int queued = 0;
            if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
            if (queued == 0) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Waits, reading nothing, until the server has sent something.
    bool wait_readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

    // Whether the server has ended the connection, seen without reading.
    bool ended_now() {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    std::string received;

private:
    int fd_ = -1;
};

// One HTTP/1.1 answer as read off the wire.
struct Answer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& f : fields) n += f.first == name;
        return n;
    }
    std::string value(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.first == name) return f.second;
        }
        return {};
    }
};

// The answers in `bytes`; `head_only` for answers to HEAD.
std::vector<Answer> parse_answers(std::string_view bytes, bool head_only = false) {
    std::vector<Answer> out;
    while (!bytes.empty()) {
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) throw std::runtime_error("incomplete answer head");
        std::string_view head = bytes.substr(0, end);
        bytes.remove_prefix(end + 4);
        Answer a;
        const auto line_end = head.find("\r\n");
        a.status = static_cast<unsigned>(std::stoul(std::string(head.substr(9, 3))));
        head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
        while (!head.empty()) {
            auto eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            const auto colon = line.find(':');
            a.fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
            head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        }
        const std::size_t length = head_only || a.count("content-length") == 0 ? 0 : std::stoul(a.value("content-length"));
        a.body = std::string(bytes.substr(0, length));
        bytes.remove_prefix(std::min(length, bytes.size()));
        out.push_back(std::move(a));
    }
    return out;
}

// ---------------------------------------------------------------------------
// HTTP/2 frames written by hand, as much as these tests need.

using test_support::be32;
using test_support::h2_frame;
using test_support::h2_preface;

// Preface, SETTINGS opening every stream window wide, and a wide connection
// window: nothing but the socket holds the server back.
std::string h2_open_wide() {
    std::string settings = std::string("\x00\x04", 2) + be32(0x7fffffff);  // INITIAL_WINDOW_SIZE
    return std::string(h2_preface) + h2_frame(0x4, 0, 0, settings) + h2_frame(0x8, 0, 0, be32(1u << 30));
}

std::string h2_get(std::uint32_t stream, std::string_view path) {
    std::string block;
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", "GET"},
                               {":scheme", "http"},
                               {":path", path},
                               {":authority", "phone.test"}}) {
        // Literal field without indexing, new name, no Huffman coding.
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    }
    return h2_frame(0x1, 0x4 | 0x1, stream, block);  // END_HEADERS | END_STREAM
}

// ---------------------------------------------------------------------------

class Transport : public ::testing::Test {
protected:
    Transport() {
        // A file body goes out with sendfile, which raises SIGPIPE when the
        // client has hung up; a run ignores the signal for its process, and
        // so do these tests, whose clients leave downloads in the middle.
        std::signal(SIGPIPE, SIG_IGN);
        routes_.big = files_.file("big.flac", "");
        // Sparse: large enough to fill every buffer between us and the
        // client, cheap to make and to read.
        std::filesystem::resize_file(routes_.big, 256u << 20);
    }

    std::vector<std::string> paths_seen() {
        std::lock_guard lock(routes_.mutex);
        return routes_.paths;
    }

    test_support::TempTree files_;
    Routes routes_;
};

// A body framed by a transfer coding other than chunked-last has no length
// we can find; reading on would take its bytes for a second request.
TEST_F(Transport, TransferEncodingNotEndingInChunkedIsRefusedAndTheConnectionClosed) {
    struct Case {
        std::string coding;
        std::string version;
        unsigned status;
    };
    const Case cases[] = {
        {"xchunked", "HTTP/1.1", 400},
        {"gzip", "HTTP/1.1", 400},
        {"chunked, gzip", "HTTP/1.1", 400},
        // Framing that HTTP/1.0 doesn't know.
        {"chunked", "HTTP/1.0", 400},
        {"gzip, chunked", "HTTP/1.1", 200},
        {"Chunked", "HTTP/1.1", 200},
    };
    Server server(routes_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.coding);
        {
            std::lock_guard lock(routes_.mutex);
            routes_.paths.clear();
        }
        Client client(server.port);
        // A chunked body of "ab", then what would be a second request if the
        // body were taken for empty.
        client.send("POST /hello " + c.version + "\r\nHost: phone.test\r\nTransfer-Encoding: " + c.coding +
                    "\r\nConnection: close\r\n\r\n2\r\nab\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: phone.test\r\n\r\n");
        ASSERT_TRUE(client.read_until_closed(5s));
        auto answers = parse_answers(client.received);
        ASSERT_EQ(answers.size(), 1u) << client.received;
        EXPECT_EQ(answers[0].status, c.status);
        for (const auto& path : paths_seen()) EXPECT_NE(path, "/smuggled");
    }
}

TEST_F(Transport, HeadCapCountsTheWholeHeadHoweverItArrives) {
    auto head_with = [](std::size_t target_size, std::size_t count, std::size_t value_size) {
        std::string head = "GET /hello?" + std::string(target_size, 't') + " HTTP/1.1\r\nHost: phone.test\r\n";
        for (std::size_t i = 0; i < count; ++i) {
            head += "x-f" + std::to_string(1000 + i) + ": " + std::string(value_size, 'v') + "\r\n";
        }
        return head + "Connection: close\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string head;
        std::size_t piece;  // bytes per send
        unsigned status;
    };
    // Each field costs its name, its value and 32, as on HTTP/2; the request
    // line counts too.
    const Case cases[] = {
        {"one large field", head_with(0, 1, 17'000), 1 << 20, 431},
        {"many small fields", head_with(0, 300, 20), 1 << 20, 431},
        {"many small fields in pieces", head_with(0, 300, 20), 500, 431},
        {"a long target and many fields", head_with(8'000, 250, 40), 1 << 20, 431},
        {"a head just under the cap", head_with(1'000, 150, 30), 1000, 200},
        {"a small head", head_with(0, 3, 10), 1 << 20, 200},
    };
    Server server(routes_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server.port);
        for (std::size_t at = 0; at < c.head.size(); at += c.piece) client.send(std::string_view(c.head).substr(at, c.piece));
        ASSERT_TRUE(client.read_until_closed(5s));
        auto answers = parse_answers(client.received);
        ASSERT_EQ(answers.size(), 1u) << client.received;
        EXPECT_EQ(answers[0].status, c.status);
    }
}

// Inside the app a GUI toolkit sets the process locale; in Turkish the
// C library lowers "I" to itself, and a header named "If-Modified-Since"
// would reach the routes as "If-modified-since".
TEST_F(Transport, HeaderNamesAreLoweredWhateverTheLocale) {
    Server server(routes_);
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "locale missing: run scripts/install-deps";
        Client client(server.port);
        client.send("GET /echo HTTP/1.1\r\nHost: phone.test\r\nIf-Modified-Since: x\r\nX-ID: 7\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.read_until_closed(5s));
        auto answers = parse_answers(client.received);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].body, "host: phone.test\nif-modified-since: x\nx-id: 7\nconnection: close\n");
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(Transport, AnswersCarryTheLengthTheResponseDecidesOnce) {
    struct Case {
        std::string method;
        std::string path;
        unsigned status;
        std::optional<std::string> length;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/hello", 200, "6", "hello\n"},
        {"HEAD", "/hello", 200, "6", ""},
        {"GET", "/given-length", 200, "5", "hello"},
        {"GET", "/no-content", 204, std::nullopt, ""},
    };
    Server server(routes_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Client client(server.port);
        client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: phone.test\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.read_until_closed(5s));
        auto answers = parse_answers(client.received, c.method == "HEAD");
        ASSERT_EQ(answers.size(), 1u) << client.received;
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].count("content-length"), c.length ? 1u : 0u) << client.received;
        if (c.length) {
            EXPECT_EQ(answers[0].value("content-length"), *c.length);
        }
        EXPECT_EQ(answers[0].body, c.body);
        // Every answer says when it was made, once.
        EXPECT_EQ(answers[0].count("date"), 1u);
        const auto made = corvane_sync_server::server::parse_http_date(answers[0].value("date"));
        ASSERT_TRUE(made) << answers[0].value("date");
        EXPECT_LE(std::abs(*made - std::time(nullptr)), 5);
    }
}

// A small answer goes out in one direct call when it fits the socket's
// buffer, and only the rest waits for the socket. 300 pipelined answers of
// 60 KB are far more than loopback's buffers hold, read through a small
// receive buffer: many sends come up short, in the head or in the body,
// and every answer must still arrive whole and in order.
TEST_F(Transport, PipelinedAnswersBeyondTheSocketBuffersArriveWholeAndInOrder) {
    constexpr int count = 300;
    std::string requests;
    for (int i = 0; i < count; ++i) {
        requests += "GET /sized?" + std::to_string(i) + " HTTP/1.1\r\nHost: phone.test\r\n";
        requests += i + 1 == count ? "Connection: close\r\n\r\n" : "\r\n";
    }
    Server server(routes_);
    Client client(server.port, 4096);
    client.send(requests);
    ASSERT_TRUE(client.read_until_closed(60s));
    const auto answers = parse_answers(client.received);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(count));
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
        if (answers[i].status != 200 || answers[i].body != sized_body(std::to_string(i))) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// Shutdown must not wait on peers that asked for nothing. All other limits
// are a minute away here, so a connection left to them fails the test.
TEST_F(Transport, ShutdownClosesConnectionsWithNoRequestInProgressAtOnce) {
    struct Case {
        const char* what;
        std::string first;   // sent and answered before shutdown (may be empty)
        std::string then;    // sent, unanswered, before shutdown
    };
    const Case cases[] = {
        {"sent nothing", "", ""},
        {"part of the HTTP/2 preface", "", std::string(h2_preface.substr(0, 10))},
        {"part of an HTTP/1.1 head", "", "GET /hello HTTP/1.1\r\nHo"},
        {"HTTP/1.1 between requests", "GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n", ""},
        {"HTTP/2 with no stream open", "", h2_open_wide()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server(routes_);
        Client client(server.port);
        ASSERT_TRUE(server.accepted_at_least(1));
        if (!c.first.empty()) {
            client.send(c.first);
            ASSERT_TRUE(client.wait_readable(5s));
        }
        client.send(c.then);
        if (c.then.starts_with(h2_preface)) {
            ASSERT_TRUE(client.wait_readable(5s));  // the server's SETTINGS
        }
        server.connections.shutdown_all();
        EXPECT_TRUE(client.read_until_closed(3s)) << "still open after shutdown";
        EXPECT_TRUE(server.tasks_ended(3s));
        if (c.then.starts_with(h2_preface)) {
            // The last frame is GOAWAY, naming no stream, without error.
            const std::string& got = client.received;
            ASSERT_GE(got.size(), 17u);
            const std::string goaway = got.substr(got.size() - 17);
            EXPECT_EQ(goaway[3], '\x07');
            EXPECT_EQ(goaway.substr(9), be32(0) + be32(0));
        }
    }
}

TEST_F(Transport, ShutdownAnswersTheRequestInProgressThenCloses) {
    Server server(routes_);
    Client client(server.port);
    client.send("GET /slow HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    ASSERT_TRUE(routes_.seen.wait([&] { return routes_.slow_waiting(); }, 5s));
    ASSERT_EQ(paths_seen().size(), 1u);
    server.connections.shutdown_all();
    routes_.release();
    ASSERT_TRUE(client.read_until_closed(5s));
    auto answers = parse_answers(client.received);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "slow\n");
    EXPECT_EQ(answers[0].value("connection"), "close");
    // The server drains until the client is gone too.
    client.close();
    EXPECT_TRUE(server.tasks_ended(5s));
}

// A request that comes while the one before it is still being answered
// (the handler waiting on something) must be read when that answer is out,
// not left until the idle limit: nothing else will tell the server it came.
TEST_F(Transport, ARequestThatComesWhileTheLastIsBeingAnsweredIsServedAtOnce) {
    Server server(routes_);
    Client client(server.port);
    // A first exchange, so that the server has read its socket empty and
    // waited on it before.
    client.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    ASSERT_TRUE(client.read_until_seen("hello\n", 1, 5s));
    client.send("GET /slow HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    ASSERT_TRUE(routes_.seen.wait([&] { return routes_.slow_waiting(); }, 5s));
    client.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    // The second request is in the server's socket before the first answer
    // goes, so that its arrival is the only sign of it.
    ASSERT_TRUE(client.all_sent_taken(5s));
    ASSERT_TRUE(routes_.slow_waiting());
    routes_.release();
    ASSERT_TRUE(client.read_until_seen("hello\n", 2, 5s)) << client.received;
    const auto answers = parse_answers(client.received);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].body, "slow\n");
    EXPECT_EQ(answers[2].body, "hello\n");
}

// The idle limit is the time between requests: a long answer does not count
// against it, a steady stream of requests keeps the connection however long
// it lasts, and a connection that then goes quiet is closed once the limit
// has passed.
TEST_F(Transport, TheIdleLimitCountsOnlyTheTimeBetweenRequests) {
    constexpr auto limit = 300ms;
    Server server(routes_, {.head_timeout = 60s, .idle_timeout = limit, .linger_timeout = 60s});
    Client client(server.port);
    client.send("GET /slow HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    ASSERT_TRUE(routes_.seen.wait([&] { return routes_.slow_waiting(); }, 5s));
    EXPECT_FALSE(client.read_until_closed(3 * limit)) << "closed while answering";
    routes_.release();
    ASSERT_TRUE(client.read_until_seen("slow\n", 1, 5s));

    const auto busy_since = Clock::now();
    std::size_t answered = 0;
    while (Clock::now() - busy_since < 3 * limit) {
        client.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n");
        ASSERT_TRUE(client.read_until_seen("hello\n", ++answered, 5s)) << "request " << answered << " unanswered";
    }

    const auto quiet_since = Clock::now();
    ASSERT_TRUE(client.read_until_closed(limit + 5s)) << "still open long after the idle limit";
    EXPECT_GE(Clock::now() - quiet_since, limit - 50ms) << "closed before the idle limit";
}

// The first bytes look like the HTTP/2 preface, then turn into an HTTP/1.1
// head: the time to tell the protocol and the time to read the head are one
// limit, not one after the other.
TEST_F(Transport, OneHeadTimeLimitFromTheFirstByteCoversSniffingAndTheHead) {
    constexpr auto limit = 2s;
    Server server(routes_, {.head_timeout = limit, .idle_timeout = 60s, .linger_timeout = 60s});
    const auto start = Clock::now();
    Client client(server.port);
    client.send("PR");  // so far the preface
    EXPECT_FALSE(client.read_until_closed(1500ms)) << "closed before the limit";
    client.send("OPFIND /x HTTP/1.1\r\nHost: pho");  // now an HTTP/1.1 head, never finished
    ASSERT_TRUE(client.read_until_closed(5s));
    const auto open_for = Clock::now() - start;
    EXPECT_LT(open_for, limit + 1s) << "the head had "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(open_for).count()
                                    << " ms";
    EXPECT_TRUE(client.received.empty());
}

// Cancelling a run must not wait for anything: not for a download whose
// client reads nothing, on either protocol.
TEST_F(Transport, AbortEndsDownloadsInProgressAndRefusesLaterConnections) {
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /big HTTP/1.1\r\nHost: phone.test\r\n\r\n"},
        {"HTTP/2", h2_open_wide() + h2_get(1, "/big")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server(routes_);
        Client downloading(server.port);
        Client idle(server.port);
        ASSERT_TRUE(server.accepted_at_least(2));
        downloading.send(c.request);
        // The answer has begun; it can't end before the client reads, as
        // no socket buffer holds the whole file.
        ASSERT_TRUE(downloading.wait_readable(5s));

        server.connections.abort_all();
        EXPECT_TRUE(server.tasks_ended(3s)) << "connection tasks still running after abort";
        EXPECT_TRUE(idle.read_until_closed(3s));

        Client late(server.port);
        late.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n");
        EXPECT_TRUE(late.read_until_closed(3s));
        EXPECT_TRUE(late.received.empty()) << late.received;
    }
}

// A full run makes room for a newcomer by closing a connection with no
// answer in progress; only when every one has an answer in progress is the
// newcomer closed at once, before a byte.
TEST_F(Transport, ConnectionsBeyondTheCapAreClosedAtOnceWhenEveryOneIsAnswering) {
    Server server(routes_, far_limits, 2);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<Client>(server.port));
        // A body no socket buffer holds whole, and a client that reads
        // none of it: the answer stays in progress.
        held.back()->send("GET /big HTTP/1.1\r\nHost: phone.test\r\n\r\n");
        ASSERT_TRUE(held.back()->wait_readable(5s));
    }
    Client refused(server.port);
    refused.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    EXPECT_TRUE(refused.read_until_closed(3s));
    EXPECT_TRUE(refused.received.empty()) << refused.received;

    // A slot freed is a slot taken again.
    held[0]->close();
    bool served = false;
    const auto until = Clock::now() + 5s;
    while (!served && Clock::now() < until) {
        Client next(server.port);
        next.send("GET /hello HTTP/1.1\r\nHost: phone.test\r\nConnection: close\r\n\r\n");
        next.read_until_closed(3s);
        served = !next.received.empty();
    }
    EXPECT_TRUE(served);
}

// Waits until the server holds `count` connections.
bool holds(Server& server, std::size_t count) {
    const auto until = Clock::now() + 5s;
    while (server.connections.size() != count) {
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Any device can give itself more addresses and hold slots with connections
// that ask nothing; the run must never turn a newcomer away for them. Full,
// it closes the connection that has gone longest without completing a
// request, whether it never asked anything (an HTTP/2 session without a
// stream here) or sits between requests, and never one with an answer in
// progress, on either protocol.
TEST_F(Transport, AFullRunClosesTheConnectionLongestWithoutARequestForANewcomer) {
    Server server(routes_, far_limits, 4);
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n";
    Client never_asked(server.port);
    never_asked.send(h2_open_wide());
    ASSERT_TRUE(never_asked.wait_readable(5s));  // our SETTINGS
    ASSERT_TRUE(holds(server, 1));
    Client asked_once(server.port);
    asked_once.send(hello);
    ASSERT_TRUE(asked_once.read_until_seen("hello\n", 1, 5s));
    Client downloading(server.port, 4096);
    downloading.send("GET /big HTTP/1.1\r\nHost: phone.test\r\n\r\n");
    ASSERT_TRUE(downloading.wait_readable(5s));
    Client downloading_h2(server.port);
    downloading_h2.send(h2_open_wide() + h2_get(1, "/big"));
    ASSERT_TRUE(downloading_h2.wait_readable(5s));
    ASSERT_TRUE(holds(server, 4));

    // Each newcomer is served, and the longest quiet connection goes.
    Client first(server.port);
    first.send(hello);
    EXPECT_TRUE(first.read_until_seen("hello\n", 1, 5s)) << "a newcomer was turned away";
    EXPECT_TRUE(never_asked.read_until_closed(3s)) << "the connection that never asked was kept";
    Client second(server.port);
    second.send(hello);
    EXPECT_TRUE(second.read_until_seen("hello\n", 1, 5s)) << "a newcomer was turned away";
    EXPECT_TRUE(asked_once.read_until_closed(3s)) << "the connection idle the longest was kept";
    // Now the first newcomer has been quiet the longest.
    Client third(server.port);
    third.send(hello);
    EXPECT_TRUE(third.read_until_seen("hello\n", 1, 5s)) << "a newcomer was turned away";
    EXPECT_TRUE(first.read_until_closed(3s));
    EXPECT_FALSE(second.ended_now());
    EXPECT_FALSE(downloading.ended_now()) << "a download in progress was closed for room";
    EXPECT_FALSE(downloading_h2.ended_now()) << "an HTTP/2 download in progress was closed for room";
}

// Room is made among the connections of the address that holds the most of
// them: a device that crowds the run from a few addresses, reopening each
// connection as soon as it is closed, then closes only its own, and the
// phone's connection stays, however long it has been idle.
TEST_F(Transport, AFullRunMakesRoomFromTheAddressHoldingTheMost) {
    Server server(routes_, far_limits, 3);
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: phone.test\r\n\r\n";
    Client phone(server.port, 0, "127.0.0.2");
    phone.send(hello);
    ASSERT_TRUE(phone.read_until_seen("hello\n", 1, 5s));
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 2; ++i) {
        crowd.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(holds(server, 2 + static_cast<std::size_t>(i)));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        crowd.push_back(std::make_unique<Client>(server.port));
        // The oldest of the crowd's goes.
        EXPECT_TRUE(crowd[static_cast<std::size_t>(round)]->read_until_closed(3s));
        ASSERT_TRUE(holds(server, 3));
    }
    EXPECT_FALSE(phone.ended_now()) << "the phone's connection was closed for the crowd";
    phone.send(hello);
    EXPECT_TRUE(phone.read_until_seen("hello\n", 2, 5s));
}

// Near its cap a run gives a newcomer less time to send its first request
// head; the connections that came before keep the time they were given.
TEST_F(Transport, ACrowdedRunGivesANewcomerLessTimeForItsFirstHead) {
    ConnectionOptions options = far_limits;
    options.crowded_head_timeout = 300ms;
    Server server(routes_, options, 4);
    std::vector<std::unique_ptr<Client>> early;
    for (int i = 0; i < 3; ++i) {
        early.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(holds(server, static_cast<std::size_t>(i) + 1));
    }
    // The fourth fills more than three quarters of the cap.
    Client late(server.port);
    late.send("GET /hello HTTP/1.1\r\nHo");
    EXPECT_TRUE(late.read_until_closed(5s)) << "a silent newcomer kept its slot in a crowded run";
    EXPECT_TRUE(late.received.empty()) << late.received;
    for (auto& c : early) EXPECT_FALSE(c->ended_now()) << "an earlier connection lost the time it was given";
}

}  // namespace
