#include "server/transport/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_sync_server/log.hpp"
#include "server/transport/http2_file_source.hpp"
#include "server/transport/http2_options.hpp"

namespace corvane_sync_server::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t read_buffer_size = 32 * 1024;
// Frames are gathered up to about this much before one socket write: fewer,
// larger writes cost markedly less CPU per byte of a large body.
constexpr std::size_t write_batch = 256 * 1024;
constexpr std::uint32_t max_concurrent_streams = 100;
// How long a graceful close waits for the peer to answer the PING sent behind
// the first GOAWAY before it names the last stream it takes.
constexpr auto shutdown_notice_wait = std::chrono::seconds(1);

// Where blocking file reads go: the threads of the connection's context
// rather than its strand, so the strand keeps serving the other streams and
// the next chunk is read while the previous one is sent.
asio::any_io_executor background_executor(const asio::any_io_executor& strand) {
    if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = strand.target<asio::strand<asio::thread_pool::executor_type>>()) return s->get_inner_executor();
    return strand;
}

nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// HTTP/1.1 hop-by-hop fields; HTTP/2 peers treat them as a protocol error.
bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

struct Stream {
    std::int32_t id = 0;
    Request request;
    std::string authority;
    std::size_t header_bytes = 0;  // counted as HTTP/2 does: name + value + 32
    bool too_large = false;
    // From the complete request head until the last byte of the answer is
    // handed to nghttp2. A connection is idle while no stream is busy.
    bool busy = false;
    Response response;
    std::uint64_t string_sent = 0;
    std::shared_ptr<FileSource> file;
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, RequestHandler handler, Http2Options options)
        : socket_(std::move(socket)),
          strand_(socket_.get_executor()),
          background_(background_executor(strand_)),
          handler_(std::move(handler)),
          options_(options),
          wake_(strand_),
          watchdog_timer_(strand_),
          tasks_changed_(strand_) {}

    ~Http2Connection() override {
        if (session_) nghttp2_session_del(session_);
    }

    void request_shutdown() override {
        shutdown_requested_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->begin_shutdown(); });
    }

    asio::awaitable<void> run(std::string initial);

private:
    struct TaskDone {
        std::shared_ptr<Http2Connection> self;
        bool reader = false;
        void operator()(const std::exception_ptr& error) const;
    };

    bool start_session();
    bool receive(const std::uint8_t* data, std::size_t size);
    void start_stream(Stream& stream);
    void respond(std::int32_t id, Response response);
    void reset(std::int32_t id);
    void read_more(Stream& stream);
    void chunk_read(std::int32_t id, const std::shared_ptr<FileSource>& source, ChunkResult result);
    void set_busy(Stream& stream, bool busy);
    void begin_shutdown();
    void submit_goaway();
    void abort();
    bool finished() const;
    void signal_write() { wake_.cancel(); }
    template <class Task>
    void spawn(Task task, bool reader);

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watchdog();
    static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t id, Request request);

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user);
    static ssize_t read_string_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void* user);
    static ssize_t read_file_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void* user);

    tcp::socket socket_;
    asio::any_io_executor strand_;
    asio::any_io_executor background_;
    RequestHandler handler_;
    Http2Options options_;
    nghttp2_session* session_ = nullptr;

    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::int32_t> starting_;  // complete request heads of the current mem_recv
    std::size_t busy_ = 0;
    Clock::time_point idle_since_ = Clock::now();

    asio::steady_timer wake_;           // cancelled when nghttp2 may have something to send
    asio::steady_timer watchdog_timer_;
    asio::steady_timer tasks_changed_;  // cancelled when a spawned task ends
    std::size_t tasks_ = 0;
    bool reading_ = false;

    std::atomic<bool> shutdown_requested_ = false;
    bool notice_sent_ = false;
    Clock::time_point notice_deadline_;
    bool goaway_submitted_ = false;  // the final one, naming the last stream we take
    bool broken_ = false;   // nghttp2 gave up on the session: flush what it has, then close
    bool aborted_ = false;  // the socket failed or the peer left: close at once
    bool closing_ = false;  // no nghttp2 call from here on
};

// ---------------------------------------------------------------------------
// Running the connection.

asio::awaitable<void> Http2Connection::run(std::string initial) {
    boost::system::error_code ignored;
    if (!start_session()) {
        log::server().error("can't start an HTTP/2 session");
        socket_.close(ignored);
        co_return;
    }
    if (!receive(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) broken_ = true;
    // Asked before the session existed.
    if (shutdown_requested_) begin_shutdown();

    spawn(read_loop(), true);
    spawn(watchdog(), false);
    co_await write_loop();

    closing_ = true;
    watchdog_timer_.cancel();
    if (aborted_) {
        socket_.close(ignored);
    } else {
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Handlers still running can't be interrupted; they only find the
    // connection closed when they answer. The reader drains until the peer
    // closes, for a bounded time.
    const auto linger_until = Clock::now() + options_.linger_timeout;
    while (tasks_ > 0) {
        auto until = Clock::time_point::max();
        if (reading_) {
            if (Clock::now() < linger_until) {
                until = linger_until;
            } else {
                socket_.close(ignored);
            }
        }
        tasks_changed_.expires_at(until);
        co_await tasks_changed_.async_wait(as_tuple_awaitable);
    }
    socket_.close(ignored);
    nghttp2_session_del(session_);
    session_ = nullptr;
}

template <class Task>
void Http2Connection::spawn(Task task, bool reader) {
    ++tasks_;
    if (reader) reading_ = true;
    asio::co_spawn(strand_, std::move(task), TaskDone{shared_from_this(), reader});
}

void Http2Connection::TaskDone::operator()(const std::exception_ptr& error) const {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::server().error("HTTP/2 connection task failed: {}", e.what());
        } catch (...) {
            log::server().error("HTTP/2 connection task failed");
        }
        if (!self->closing_) self->abort();
    }
    if (reader) self->reading_ = false;
    --self->tasks_;
    self->tasks_changed_.cancel();
}

asio::awaitable<void> Http2Connection::read_loop() {
    std::array<std::uint8_t, read_buffer_size> buffer;
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
        if (ec) {
            // While serving, the end of input means the peer is done with the
            // connection: it can send no more window updates, so an answer in
            // progress could never finish.
            if (!closing_) {
                if (ec != asio::error::eof) log::server().debug("HTTP/2 connection read failed: {}", ec.message());
                abort();
            }
            co_return;
        }
        if (closing_ || broken_) continue;  // draining before close
        if (!receive(buffer.data(), n)) broken_ = true;
        signal_write();
    }
}

asio::awaitable<void> Http2Connection::write_loop() {
    std::string out;
    for (;;) {
        if (aborted_) co_return;
        out.clear();
        bool failed = false;
        while (out.size() < write_batch) {
            // The frame is only valid until the next call: copy it out.
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                log::server().debug("HTTP/2 send failed: {}", nghttp2_strerror(static_cast<int>(n)));
                failed = true;
                break;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), as_tuple_awaitable);
            if (ec) {
                if (!aborted_) log::server().debug("HTTP/2 connection write failed: {}", ec.message());
                abort();
                co_return;
            }
        }
        if (failed) {
            abort();
            co_return;
        }
        if (!out.empty()) continue;
        if (finished()) co_return;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(as_tuple_awaitable);
    }
}

// Closes a connection that has had no answer in progress for the idle
// timeout, and completes a graceful close whose PING went unanswered.
asio::awaitable<void> Http2Connection::watchdog() {
    while (!closing_ && !goaway_submitted_) {
        const auto now = Clock::now();
        Clock::time_point deadline;
        if (notice_sent_) {
            if (now >= notice_deadline_) {
                submit_goaway();
                co_return;
            }
            deadline = notice_deadline_;
        } else if (busy_ == 0 && now - idle_since_ >= options_.idle_timeout) {
            log::server().debug("closing idle HTTP/2 connection");
            begin_shutdown();
            continue;
        } else {
            deadline = busy_ == 0 ? idle_since_ + options_.idle_timeout : now + options_.idle_timeout;
        }
        watchdog_timer_.expires_at(deadline);
        co_await watchdog_timer_.async_wait(as_tuple_awaitable);
    }
}

bool Http2Connection::finished() const {
    if (broken_) return true;
    if (nghttp2_session_want_write(session_)) return false;
    if (!nghttp2_session_want_read(session_)) return true;
    // After our GOAWAY no new stream can start; streams the peer keeps open
    // without waiting for anything from us don't hold the connection.
    return goaway_submitted_ && busy_ == 0;
}

// A graceful close in two steps. The first GOAWAY names the largest stream
// id, so requests already on their way are still taken; the PING behind it
// comes back after all of them, and then the final GOAWAY names the last
// stream we take. Streams up to it are answered in full.
void Http2Connection::begin_shutdown() {
    if (closing_ || session_ == nullptr || notice_sent_ || goaway_submitted_) return;
    if (nghttp2_submit_shutdown_notice(session_) != 0 || nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) {
        submit_goaway();
        return;
    }
    notice_sent_ = true;
    notice_deadline_ = Clock::now() + shutdown_notice_wait;
    watchdog_timer_.cancel();  // to wait for the new deadline
    signal_write();
}

void Http2Connection::submit_goaway() {
    if (goaway_submitted_ || closing_ || session_ == nullptr) return;
    goaway_submitted_ = true;
    int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
    signal_write();
}

void Http2Connection::abort() {
    if (aborted_) return;
    aborted_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    signal_write();
}

// ---------------------------------------------------------------------------
// The session.

bool Http2Connection::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    // The header list size is advisory: peers that honour it never meet our
    // 431, the others get it.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_header_bytes)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

bool Http2Connection::receive(const std::uint8_t* data, std::size_t size) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        log::server().debug("HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(rv)));
        starting_.clear();
        return false;
    }
    // Handlers start here rather than inside nghttp2's callbacks, so that an
    // answer that is ready at once is not submitted from within mem_recv.
    for (std::int32_t id : std::exchange(starting_, {})) {
        auto it = streams_.find(id);
        if (it != streams_.end()) start_stream(*it->second);
    }
    return true;
}

void Http2Connection::start_stream(Stream& stream) {
    set_busy(stream, true);
    if (stream.too_large) {
        Response response;
        response.status = 431;
        respond(stream.id, std::move(response));
        return;
    }
    // Handlers see the authority where an HTTP/1.1 request carries it.
    if (!stream.authority.empty() && stream.request.header("host") == nullptr) {
        stream.request.headers.push_back({"host", std::move(stream.authority)});
    }
    spawn(answer(shared_from_this(), stream.id, std::move(stream.request)), false);
}

asio::awaitable<void> Http2Connection::answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                              Request request) {
    Response response;
    bool failed = false;
    try {
        response = co_await self->handler_(std::move(request));
    } catch (const std::exception& e) {
        log::server().error("request handler failed: {}", e.what());
        failed = true;
    } catch (...) {
        log::server().error("request handler failed");
        failed = true;
    }
    if (failed) {
        response = Response{};
        response.status = 500;
    }
    self->respond(id, std::move(response));
}

void Http2Connection::respond(std::int32_t id, Response response) {
    if (closing_) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // the peer reset the stream meanwhile
    Stream& stream = *it->second;
    stream.response = std::move(response);
    const Response& r = stream.response;

    const bool body_allowed = r.status >= 200 && r.status != 204 && r.status != 304;
    const std::string status = std::to_string(r.status);
    std::string length;
    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.size() + 2);
    fields.push_back(field(":status", status));
    for (const Header& h : r.headers) {
        if (!is_connection_specific(h.name)) fields.push_back(field(h.name, h.value));
    }
    if (body_allowed && r.header("content-length") == nullptr) {
        length = std::to_string(r.body_size());
        fields.push_back(field("content-length", length));
    }

    const bool send_body = body_allowed && !r.omit_body && r.body_size() > 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    if (send_body) {
        if (const auto* file = std::get_if<FileBody>(&r.body)) {
            if (!file->file) {
                log::server().error("file body without a file");
                reset(id);
                return;
            }
            stream.file = std::make_shared<FileSource>(*file);
            provider.read_callback = read_file_body;
        } else {
            provider.read_callback = read_string_body;
        }
    }
    int rv = nghttp2_submit_response(session_, id, fields.data(), fields.size(), send_body ? &provider : nullptr);
    if (rv != 0) {
        log::server().debug("can't submit HTTP/2 response: {}", nghttp2_strerror(rv));
        reset(id);
        return;
    }
    if (stream.file) {
        read_more(stream);
    } else if (!send_body) {
        set_busy(stream, false);
    }
    signal_write();
}

void Http2Connection::reset(std::int32_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end()) set_busy(*it->second, false);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    signal_write();
}

void Http2Connection::set_busy(Stream& stream, bool busy) {
    if (stream.busy == busy) return;
    stream.busy = busy;
    if (busy) {
        ++busy_;
    } else if (--busy_ == 0) {
        idle_since_ = Clock::now();
    }
}

// ---------------------------------------------------------------------------
// File bodies: read ahead off the strand, handed to nghttp2 as it asks.

void Http2Connection::read_more(Stream& stream) {
    FileSource& source = *stream.file;
    if (!source.wants_read()) return;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(FileBody::chunk_size, source.unrequested()));
    const std::uint64_t offset = source.body.offset + source.requested;
    source.requested += size;
    source.reading = true;
    asio::post(background_, [self = shared_from_this(), id = stream.id, source = stream.file,
                             file = source.body.file, offset, size]() mutable {
        ChunkResult result = read_file_chunk(file->fd(), offset, size);
        asio::any_io_executor strand = self->strand_;
        asio::post(strand, [self = std::move(self), id, source = std::move(source),
                            result = std::move(result)]() mutable {
            self->chunk_read(id, source, std::move(result));
        });
    });
}

void Http2Connection::chunk_read(std::int32_t id, const std::shared_ptr<FileSource>& source, ChunkResult result) {
    source->reading = false;
    if (closing_) return;
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->file != source) return;  // the peer reset the stream meanwhile
    if (result.error != 0) {
        source->error = result.error;
    } else {
        source->chunks.push_back(std::move(result.data));
    }
    if (source->deferred) {
        source->deferred = false;
        nghttp2_session_resume_data(session_, id);
    }
    read_more(*it->second);
    signal_write();
}

// ---------------------------------------------------------------------------
// nghttp2 callbacks. They must not throw through C code.

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        auto& self = *static_cast<Http2Connection*>(user);
        auto stream = std::make_unique<Stream>();
        stream->id = frame->hd.stream_id;
        stream->request.version = "HTTP/2.0";
        self.streams_[stream->id] = std::move(stream);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* user) {
    // Trailers are dropped with the request body.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        auto& self = *static_cast<Http2Connection*>(user);
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        Stream& stream = *it->second;
        if (stream.too_large) return 0;
        stream.header_bytes += namelen + valuelen + 32;
        if (stream.header_bytes > limits::max_header_bytes) {
            // Keep decoding (the compression state is shared by the whole
            // connection) but keep nothing; the stream gets 431.
            stream.too_large = true;
            stream.request = Request{};
            stream.authority.clear();
            return 0;
        }
        std::string_view n = text(name, namelen);
        std::string_view v = text(value, valuelen);
        if (n == ":method") {
            stream.request.method = v;
        } else if (n == ":path") {
            stream.request.target = v;
        } else if (n == ":authority") {
            stream.authority = v;
        } else if (!n.starts_with(':')) {
            // nghttp2 has already refused upper-case names.
            stream.request.headers.push_back({std::string(n), std::string(v)});
        }
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    // The only PING we send is the one behind the shutdown notice.
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self.notice_sent_) {
        self.submit_goaway();
        return 0;
    }
    // Called once the whole head has arrived, CONTINUATION frames included.
    // Request bodies are not used: nghttp2 takes DATA and updates the windows.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        self.starting_.push_back(frame->hd.stream_id);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    self.set_busy(*it->second, false);
    self.streams_.erase(it);
    return 0;
}

ssize_t Http2Connection::read_string_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::string& body = std::get<std::string>(stream.response.body);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, body.size() - stream.string_sent));
    std::memcpy(buf, body.data() + stream.string_sent, n);
    stream.string_sent += n;
    if (stream.string_sent == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        self.set_busy(stream, false);
    }
    return static_cast<ssize_t>(n);
}

ssize_t Http2Connection::read_file_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    FileSource& file = *stream.file;
    if (file.error != 0) {
        // The headers promised a length already; resetting the stream is the
        // only way left to tell the peer the body is incomplete.
        log::server().error("can't read file for stream {}: {}", id,
                            file.error < 0 ? std::string("file is shorter than announced")
                                           : std::string(std::strerror(file.error)));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::size_t n = file.take(buf, length);
    try {
        self.read_more(stream);
    } catch (...) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (n == 0) {
        file.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (file.drained()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        self.set_busy(stream, false);
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

asio::awaitable<void> serve_http2_with(tcp::socket socket, std::string initial, RequestHandler handler,
                                       ConnectionSet& connections, Http2Options options) {
    std::shared_ptr<Http2Connection> connection;
    try {
        asio::any_io_executor strand = socket.get_executor();
        connection = std::make_shared<Http2Connection>(std::move(socket), std::move(handler), options);
        connections.add(connection);
        // Every session call happens on the socket's strand, whatever
        // executor our caller runs on.
        co_await asio::co_spawn(strand, connection->run(std::move(initial)), asio::use_awaitable);
    } catch (const std::exception& e) {
        log::server().error("HTTP/2 connection failed: {}", e.what());
    } catch (...) {
        log::server().error("HTTP/2 connection failed");
    }
    if (connection) connections.remove(connection);
}

asio::awaitable<void> serve_http2(tcp::socket socket, std::string initial, RequestHandler handler,
                                  ConnectionSet& connections) {
    return serve_http2_with(std::move(socket), std::move(initial), std::move(handler), connections, Http2Options{});
}

}  // namespace corvane_sync_server::server
