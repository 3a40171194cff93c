// The HTTP/2 session without a socket: a client session of nghttp2 talks to
// it through strings, and the test plays the driver (handlers, file reads).

#include <fcntl.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/transport/http2_session.hpp"
#include "server/transport/limits.hpp"
#include "support.hpp"

namespace {

using corvane_sync_server::server::ChunkResult;
using corvane_sync_server::server::FileBody;
using corvane_sync_server::server::FileSource;
using corvane_sync_server::server::Http2Session;
using corvane_sync_server::server::OpenFile;
using corvane_sync_server::server::Request;
using corvane_sync_server::server::Response;
using corvane_sync_server::server::status_only;
namespace limits = corvane_sync_server::server::limits;

// ---------------------------------------------------------------------------
// The client side: nghttp2's client session, recording what it receives.

struct Received {
    // Stays 0 until a :status field arrives, so a stream that got no head, or that only a test
    // looked up, reads as 0.
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // Set by END_STREAM alone. A stream cut by RST_STREAM leaves this false and fills reset_code
    // instead.
    bool ended = false;
    std::optional<std::uint32_t> reset_code;

    // Tells a field that is missing from one sent twice, which value() can't do: value() gives the
    // first match, and an empty string both for a missing field and for an empty one.
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(
            std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
    }
    std::string value(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.first == name) return f.second;
        }
        return {};
    }
};

// Kept one per frame, because a graceful shutdown sends two and the tests compare the last stream
// named by each.
struct Goaway {
    std::int32_t last_stream = 0;
    std::uint32_t error = 0;
};

struct PeerSettings {
    // Unset sends no such entry, so streams start with the protocol's default of 65,535 bytes. It
    // never changes the connection's own window, which is why the next field exists.
    std::optional<std::uint32_t> initial_window;  // SETTINGS_INITIAL_WINDOW_SIZE
    // Added to the connection's initial 65,535 bytes. The sum has to stay within 2^31-1: the
    // largest used here, 1 << 30, leaves room.
    std::uint32_t extra_connection_window = 0;    // WINDOW_UPDATE on stream 0
    // Off: the client opens windows only when the test says so.
    bool auto_window_update = true;
};

// The nghttp2 session holds this object's address as its user pointer and every callback writes
// through it, so a Peer has to stay where it was built. Submitting only queues frames; they leave
// through output(), and what the server sent comes in through input(), which runs the callbacks
// before it returns.
class Peer {
public:
    explicit Peer(PeerSettings settings = {}) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // The option is a negative, so the flag is turned round: 1 stops nghttp2 from giving back
        // window for received bytes, and then only open_window() lets more DATA through.
        nghttp2_option_set_no_auto_window_update(option, settings.auto_window_update ? 0 : 1);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        // nghttp2 copies the options and the callbacks into the session when it is created, so
        // both can be freed here.
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        std::vector<nghttp2_settings_entry> entries;
        if (settings.initial_window) entries.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *settings.initial_window});
        // Submitted even with no entries, since the client's connection preface has to be followed
        // by a SETTINGS frame and nghttp2 doesn't queue one by itself.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
        if (settings.extra_connection_window > 0) open_window(0, settings.extra_connection_window);
    }
    ~Peer() { nghttp2_session_del(session_); }

    // A request with the usual pseudo-header fields and any others.
    std::int32_t request(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        // The pseudo-header fields come first because HTTP/2 treats one that follows an ordinary
        // field as malformed; extra fields are therefore appended.
        std::vector<std::pair<std::string, std::string>> all = {
            {":method", std::string(method)}, {":scheme", "http"}, {":path", std::string(path)},
            {":authority", "phone.test"}};
        all.insert(all.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        // The entries point into the strings of all, hence the reference in the loop: a copy would
        // leave dangling pointers. nghttp2 copies names and values during the submit, so all need
        // not live longer than this function. The casts only satisfy the C type.
        for (const auto& [name, value] : all) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // With no data provider the HEADERS frame carries END_STREAM, so requests have no body.
        // The id is known at once, before anything is sent; a client's ids are odd and go 1, 3, 5.
        std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
        if (id < 0) throw std::runtime_error("can't submit request");
        return id;
    }

    // Stream 0 means the connection's window. The amount is added to what is left of the window,
    // and the server learns of it only when the next output() is carried over.
    void open_window(std::int32_t stream, std::int32_t bytes) {
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream, bytes);
    }

    std::string output() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The pointer is good only until the next call, so each piece is copied out before
            // asking again. 0 means that nothing can be sent now.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        return out;
    }

    void input(std::string_view bytes) {
        ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // A negative count is a fatal error of the session. Throwing makes the test fail at the
        // bytes that caused it rather than at some later missing response.
        if (n < 0) throw std::runtime_error(std::string("client rejects the server's bytes: ") + nghttp2_strerror(static_cast<int>(n)));
    }

    // Keyed by stream id. Looking up an id that got nothing creates a default entry, so tests can
    // check untouched streams without testing for presence first.
    std::map<std::int32_t, Received> responses;
    std::vector<Goaway> goaways;
    int pings = 0;  // PINGs from the server (not acknowledgements)

private:
    static Peer& of(void* user) { return *static_cast<Peer*>(user); }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self.goaways.push_back({frame->goaway.last_stream_id, frame->goaway.error_code});
        }
        // nghttp2 queues the acknowledgement of a PING itself, so the server gets its answer with
        // the next output().
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++self.pings;
        if (frame->hd.type == NGHTTP2_RST_STREAM) self.responses[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        // Both types matter: an answer without a body, as for HEAD or 204, ends on its HEADERS
        // frame and never has a DATA frame.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self.responses[frame->hd.stream_id].ended = true;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& r = of(user).responses[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // The status is also kept among the fields below, under the name :status.
        if (n == ":status") r.status = static_cast<unsigned>(std::stoul(v));
        r.fields.emplace_back(std::move(n), std::move(v));
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                       void* user) {
        // One DATA frame can arrive in several calls, and frames of different streams interleave,
        // so pieces are appended to their own stream's body.
        of(user).responses[stream].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // Nothing to record here: how a stream ended is taken from the frames in on_frame_recv.
    static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*) { return 0; }

    nghttp2_session* session_ = nullptr;
};

// ---------------------------------------------------------------------------
// The test as the driver: runs the handler at once, reads file pieces in
// place, carries bytes both ways until nothing moves.

class Exchange {
public:
    using Route = std::function<Response(const Request&)>;

    explicit Exchange(Route route, PeerSettings settings = {})
        : server(Http2Session::create()), peer(settings), route_(std::move(route)) {
        if (!server) throw std::runtime_error("no session");
    }

    // One round carries client bytes to the server, runs handlers, does file reads, then carries
    // server bytes back. It returns after a round in which nothing moved, because an answer in one
    // direction (a window update, a PING's acknowledgement) may set off more in the other. Turning
    // off answer, read_files or deliver holds back that one stage; turning it on and settling
    // again picks up the work left waiting, except that held requests must be answered by the
    // test.
    void settle() {
        // The bound turns two sides that keep answering each other into a failure instead of a
        // hang.
        for (int round = 0; round < 100'000; ++round) {
            bool moved = false;
            if (std::string bytes = peer.output(); !bytes.empty()) {
                // A refusal is only noted and the round goes on, so frames the server still wants
                // to send reach the client. Tests that care check broke afterwards.
                if (!server->receive(bytes)) broke = true;
                moved = true;
            }
            for (auto& started : server->take_requests()) {
                // Recorded before the handler runs, and also when answer is off, so seen lists the
                // requests that got as far as a handler in the order they were handed over.
                seen.push_back(started.request);
                if (answer) {
                    server->respond(started.stream, route_(started.request));
                } else {
                    unanswered.push_back(started.stream);
                }
                moved = true;
            }
            // Orders are taken even when read_files is off and pile up in reads_, so none is lost.
            // They don't count as movement until they are read.
            for (auto& order : server->take_reads()) reads_.push_back(std::move(order));
            if (read_files && !reads_.empty()) {
                // The exchange empties reads_ before the loop, so an order is read once. The
                // result goes back with the order it belongs to, which lets the session match it
                // to its stream.
                for (auto& order : std::exchange(reads_, {})) {
                    server->chunk_read(order, corvane_sync_server::server::read_file_chunk(
                                                  order.source->body.file->fd(), order.offset, order.size));
                }
                moved = true;
            }
            // When off, send() isn't called at all, so the output stays inside the session, as
            // with a socket that takes no more bytes.
            if (deliver) {
                std::string bytes;
                if (!server->send(bytes, 1 << 20)) throw std::runtime_error("server send failed");
                if (!bytes.empty()) {
                    peer.input(bytes);
                    moved = true;
                }
            }
            if (!moved) return;
        }
        throw std::runtime_error("the exchange never settles");
    }

    std::unique_ptr<Http2Session> server;
    Peer peer;
    std::vector<Request> seen;
    // Streams whose requests arrived while answer was off. settle() never comes back to them; the
    // test calls respond() itself.
    std::vector<std::int32_t> unanswered;
    bool answer = true;      // handlers answer at once
    bool read_files = true;  // file pieces are read as soon as asked
    bool deliver = true;     // the server's bytes reach the client
    bool broke = false;

private:
    Route route_;
    std::vector<Http2Session::ChunkOrder> reads_;
};

// Sets no content-length, so the length of 6 expected for /hello has to come from the session,
// which takes it from the body.
Response text(unsigned status, std::string body) {
    Response r = status_only(status);
    r.headers.push_back({"content-type", "text/plain"});
    r.body = std::move(body);
    return r;
}

class SessionTest : public ::testing::Test {
protected:
    // 3,145,745 bytes, which is 48 default windows of 65,535 and 65 bytes more. The body can't
    // finish unless the client keeps giving window back, and the last piece is a short one.
    static constexpr std::size_t big_size = 3 * 1024 * 1024 + 17;

    // Relies on the order of the members below: files_ and content_ have to exist before big_ is
    // written from them.
    SessionTest() : content_(test_support::patterned_bytes(big_size, 88172645u)), big_(files_.file("big.flac", content_)) {}

    Response route(const Request& request) {
        Response r;
        const std::string_view path = request.path();
        if (path == "/hello") {
            r = text(200, "hello\n");
        } else if (path == "/big") {
            // Each request opens its own descriptor and hands it to a shared OpenFile, so streams
            // reading the same file at once share no descriptor.
            int fd = ::open(big_.c_str(), O_RDONLY | O_CLOEXEC);
            r.body = FileBody{std::make_shared<OpenFile>(fd), 0, big_size};
        } else if (path == "/given-length") {
            r = text(200, "hello");
            r.headers.push_back({"content-length", "5"});
        } else if (path == "/no-content") {
            r = status_only(204);
            r.headers.push_back({"content-length", "0"});
        } else {
            r = status_only(404);
        }
        // Set after the route has built its full answer, so HEAD keeps the fields GET would have
        // and only the body is left out.
        if (request.method == "HEAD") r.omit_body = true;
        return r;
    }

    Exchange::Route router() {
        return [this](const Request& request) { return route(request); };
    }

    test_support::TempTree files_;
    std::string content_;
    std::filesystem::path big_;
};

TEST_F(SessionTest, AnswersWithHeadersAndBodyFrames) {
    struct Case {
        std::string method;
        std::string path;
        unsigned status;
        std::optional<std::string> length;  // nothing: no content-length field
        std::string body;
    };
    const std::string big(content_);
    const Case cases[] = {
        {"GET", "/hello", 200, "6", "hello\n"},
        // A file body larger than every window: it flows as the client
        // opens them.
        {"GET", "/big", 200, std::to_string(big_size), big},
        // HEAD: the GET's length, no DATA.
        {"HEAD", "/big", 200, std::to_string(big_size), ""},
        // A length the route set goes out once.
        {"GET", "/given-length", 200, "5", "hello"},
        // No body allowed, so no length either, whatever the route said.
        {"GET", "/no-content", 204, std::nullopt, ""},
    };
    Exchange x(router());
    std::vector<std::int32_t> ids;
    // All requests are queued before the first settle(), so the five answers share the connection
    // and the small ones interleave with the large file.
    for (const auto& c : cases) ids.push_back(x.peer.request(c.method, c.path));
    x.settle();

    ASSERT_EQ(x.seen.size(), std::size(cases));
    EXPECT_EQ(x.seen[0].method, "GET");
    EXPECT_EQ(x.seen[0].target, "/hello");
    EXPECT_EQ(x.seen[0].version, "HTTP/2.0");
    // The client sent only :authority; the handler finds it under host, as it would with HTTP/1.1.
    ASSERT_NE(x.seen[0].header("host"), nullptr);
    EXPECT_EQ(*x.seen[0].header("host"), "phone.test");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.path);
        const Received& r = x.peer.responses[ids[i]];
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.count("content-length"), c.length ? 1u : 0u);
        if (c.length) {
            EXPECT_EQ(r.value("content-length"), *c.length);
        }
        // Compared as a bool so that a mismatch prints the size and not three megabytes of
        // content.
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes of body";
    }
    // Once every body is out, no stream and no file bytes may remain held by the session.
    EXPECT_TRUE(x.server->idle());
    EXPECT_EQ(x.server->read_ahead_bytes(), 0u);
}

TEST_F(SessionTest, HeadsOverTheCapAreAnswered431AndTheConnectionGoesOn) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Names run from x-f1000, so each is 7 bytes long and costs 39 plus its value. The request's
    // own four fields cost 180. The cases then come to 17,219 and 400 * 47 + 180 = 18,980, both
    // refused, and to 16,219 and 650, both accepted.
    auto fields = [](std::size_t count, std::size_t value_size) {
        Fields out;
        for (std::size_t i = 0; i < count; ++i) out.emplace_back("x-f" + std::to_string(1000 + i), std::string(value_size, 'v'));
        return out;
    };
    struct Case {
        const char* what;
        Fields fields;
        unsigned status;
    };
    // Each field costs its name, its value and 32; the pseudo-header fields
    // count too.
    const Case cases[] = {
        {"one large field", fields(1, 17'000), 431},
        {"many small fields", fields(400, 8), 431},
        {"a head just under the cap", fields(1, 16'000), 200},
        {"a few small fields", fields(10, 8), 200},
    };
    Exchange x(router());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The connection is kept across the cases, so the list is emptied to count only this
        // case's requests.
        x.seen.clear();
        const std::int32_t refused = x.peer.request("GET", "/hello", c.fields);
        // The decoder state is shared by the connection: a request after a
        // refused head must still decode.
        const std::int32_t next = x.peer.request("GET", "/hello", {{"x-after", "1"}});
        x.settle();
        EXPECT_FALSE(x.broke);
        EXPECT_EQ(x.peer.responses[refused].status, c.status);
        EXPECT_EQ(x.peer.responses[next].status, 200u);
        // A refused head never reaches a handler.
        ASSERT_EQ(x.seen.size(), c.status == 431 ? 1u : 2u);
        // The later request is the last one seen in either outcome, so this shows its fields
        // decoded correctly after the large head.
        ASSERT_NE(x.seen.back().header("x-after"), nullptr);
    }
}

TEST_F(SessionTest, ShutdownClosesAtOnceWithNothingInProgressAndWaitsForAnswersOtherwise) {
    {
        SCOPED_TRACE("nothing in progress");
        Exchange x(router());
        const std::int32_t done = x.peer.request("GET", "/hello");
        x.settle();
        x.server->shutdown();
        x.settle();
        ASSERT_EQ(x.peer.goaways.size(), 1u) << "one final GOAWAY, no notice first";
        EXPECT_EQ(x.peer.goaways[0].last_stream, done);
        EXPECT_EQ(x.peer.goaways[0].error, 0u);
        EXPECT_EQ(x.peer.pings, 0);
        EXPECT_TRUE(x.server->finished());
    }
    {
        SCOPED_TRACE("a request in progress");
        Exchange x(router());
        // Holding the answer back keeps the stream open, which is what makes shutdown() take the
        // two-step way: a notice with a PING, then the final GOAWAY once the PING is answered.
        x.answer = false;
        const std::int32_t pending = x.peer.request("GET", "/hello");
        x.settle();
        ASSERT_EQ(x.unanswered.size(), 1u);
        x.server->shutdown();
        x.settle();  // the client answers the PING
        ASSERT_EQ(x.peer.goaways.size(), 2u);
        EXPECT_EQ(x.peer.goaways[0].last_stream, std::int32_t{0x7fffffff}) << "the notice takes requests still on their way";
        EXPECT_EQ(x.peer.goaways[1].last_stream, pending);
        EXPECT_EQ(x.peer.pings, 1);
        EXPECT_FALSE(x.server->finished()) << "finished with an answer still owed";
        // A stream accepted before the final GOAWAY can still be answered in full, and only then
        // is the session finished.
        x.server->respond(pending, route(x.seen[0]));
        x.settle();
        EXPECT_EQ(x.peer.responses[pending].body, "hello\n");
        EXPECT_TRUE(x.server->finished());
    }
    {
        SCOPED_TRACE("the PING is not answered in time");
        Exchange x(router());
        x.answer = false;
        x.peer.request("GET", "/hello");
        x.settle();
        // Keeps the notice and its PING from the client, so no acknowledgement can come and
        // notice_expired() has to bring on the final GOAWAY.
        x.deliver = false;
        x.server->shutdown();
        EXPECT_TRUE(x.server->awaiting_notice_answer());
        x.server->notice_expired();
        x.deliver = true;
        x.settle();
        // By now the client has also acknowledged the late PING, and that must not produce a third
        // GOAWAY.
        ASSERT_EQ(x.peer.goaways.size(), 2u);
        EXPECT_EQ(x.peer.goaways[1].last_stream, 1);
    }
}

// A client that opens no window, or reads nothing of what is sent, must not
// make the server hold file bytes for it: about 128 KiB per stream once took
// 10 such connections of 100 streams from 6 to 137 MB.
TEST_F(SessionTest, ReadAheadStaysWithinThePeersWindowsAndACapPerConnection) {
    constexpr int asked = 40;
    struct Case {
        const char* what;
        PeerSettings settings;
        bool deliver;
        std::size_t most;   // read ahead at most
        std::size_t least;  // and at least (reading must still happen)
    };
    const Case cases[] = {
        {"windows shut", {.initial_window = 0, .extra_connection_window = 0, .auto_window_update = false}, true, 0, 0},
        {"windows wide, nothing taken off the connection",
         {.initial_window = 16u << 20, .extra_connection_window = 16u << 20, .auto_window_update = true},
         false,
         limits::http2_read_ahead_per_connection,
         FileSource::read_ahead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x(router(), c.settings);
        // The client has to know the server's stream limit before it asks; nghttp2 then holds back
        // the requests above it. No /big body can finish in either case, so no slot frees up and
        // the count seen below stays at the limit.
        x.settle();  // SETTINGS both ways
        x.deliver = c.deliver;
        std::vector<std::int32_t> ids;
        for (int i = 0; i < asked; ++i) ids.push_back(x.peer.request("GET", "/big"));
        x.settle();
        EXPECT_EQ(x.seen.size(), limits::max_concurrent_streams) << "more streams at once than we allow";
        EXPECT_LE(x.server->read_ahead_bytes(), c.most);
        EXPECT_GE(x.server->read_ahead_bytes(), c.least);
    }

    // Opening one stream's window lets exactly that much through, and no
    // more is read ahead than the window allows.
    Exchange x(router(), {.initial_window = 0, .extra_connection_window = 1u << 30, .auto_window_update = false});
    const std::int32_t first = x.peer.request("GET", "/big");
    const std::int32_t second = x.peer.request("GET", "/big");
    x.settle();
    // Response heads aren't subject to flow control and have gone out; with no window for the
    // bodies, nothing may be read from the files yet.
    EXPECT_EQ(x.server->read_ahead_bytes(), 0u);
    x.peer.open_window(first, 100'000);
    x.settle();
    EXPECT_EQ(x.peer.responses[first].body.size(), 100'000u);
    EXPECT_TRUE(x.peer.responses[first].body == content_.substr(0, 100'000));
    EXPECT_TRUE(x.peer.responses[second].body.empty());
    EXPECT_EQ(x.server->read_ahead_bytes(), 0u);
    EXPECT_FALSE(x.server->idle()) << "the answers are still owed";
}

// A body the peer takes nothing of (its window kept shut) holds the stream's
// file and the run's drain for as long as the peer likes. One that has sent
// nothing since the moment given is reset, and no longer counts as an answer
// in progress; one that moved since then stays, and so does a request whose
// handler is still at work. The connection goes on.
TEST_F(SessionTest, BodiesThatSentNothingSinceTheMomentGivenAreCut) {
    using Clock = Http2Session::Clock;
    Exchange x(router(), {.initial_window = 0, .extra_connection_window = 1u << 30, .auto_window_update = false});
    const std::int32_t shut = x.peer.request("GET", "/big");
    const std::int32_t moving = x.peer.request("GET", "/big");
    x.settle();
    EXPECT_TRUE(x.server->answering());
    ASSERT_TRUE(x.server->oldest_move().has_value());
    // Taken after shut was answered and before moving sends its first bytes, so it separates the
    // two: only shut has been still since this moment.
    const auto before = Clock::now();
    x.peer.open_window(moving, 100'000);
    x.settle();
    ASSERT_EQ(x.peer.responses[moving].body.size(), 100'000u);
    // Leaves the third request with its handler, so it has no body that could be found stalled.
    x.answer = false;
    const std::int32_t pending = x.peer.request("GET", "/hello");
    x.settle();
    ASSERT_EQ(x.unanswered.size(), 1u);

    EXPECT_EQ(x.server->cut_stalled(before), 1u);
    x.settle();
    EXPECT_EQ(x.peer.responses[shut].reset_code, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_FALSE(x.peer.responses[moving].reset_code.has_value());
    EXPECT_TRUE(x.server->answering());

    // Now the other has not moved either; the handler at work has no body yet.
    EXPECT_EQ(x.server->cut_stalled(Clock::now()), 1u);
    x.settle();
    EXPECT_EQ(x.peer.responses[moving].reset_code, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
    // Both bodies are gone and the pending request has none, so there is no last move to report
    // even though an answer is still owed.
    EXPECT_FALSE(x.server->oldest_move().has_value());
    EXPECT_FALSE(x.peer.responses[pending].reset_code.has_value());
    EXPECT_TRUE(x.server->answering()) << "a request whose handler is at work is in progress";

    x.server->respond(pending, route(x.seen.back()));
    // Streams start with a window of 0 here, so without this the 6 bytes of the answer would never
    // leave.
    x.peer.open_window(pending, 100);
    x.settle();
    EXPECT_EQ(x.peer.responses[pending].body, "hello\n");
    EXPECT_FALSE(x.server->answering());
    EXPECT_TRUE(x.server->idle());
    EXPECT_FALSE(x.broke);
}

}  // namespace
