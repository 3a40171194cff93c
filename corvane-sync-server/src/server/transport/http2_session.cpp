#include "server/transport/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "corvane_sync_server/log.hpp"
#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

namespace {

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

bool is_request_head(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

struct Http2Session::Stream {
    std::int32_t id = 0;
    Request request;
    std::string authority;
    limits::HeadSize head;
    bool busy = false;
    bool answering = false;
    Response response;
    std::uint64_t string_sent = 0;
    std::shared_ptr<FileSource> file;
    // A body on its way: when nghttp2 last took bytes of it (or it began).
    bool sending = false;
    Clock::time_point moved_at{};
};

// ---------------------------------------------------------------------------
// nghttp2 callbacks. They must not throw through C code.

struct Http2Callbacks {
    static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (!is_request_head(frame)) return 0;
        try {
            auto stream = std::make_unique<Http2Session::Stream>();
            stream->id = frame->hd.stream_id;
            stream->request.version = "HTTP/2.0";
            of(user).streams_[stream->id] = std::move(stream);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        // Trailers are dropped with the request body.
        if (!is_request_head(frame)) return 0;
        try {
            auto& self = of(user);
            auto it = self.streams_.find(frame->hd.stream_id);
            if (it == self.streams_.end()) return 0;
            Http2Session::Stream& stream = *it->second;
            if (stream.head.over()) return 0;
            if (!stream.head.add(namelen, valuelen)) {
                // Keep decoding (the compression state is shared by the whole
                // connection) but keep nothing; the stream gets 431.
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

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        // The only PING we send is the one behind the shutdown notice.
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && self.notice_sent_) {
            self.submit_goaway();
            return 0;
        }
        // Called once the whole head has arrived, CONTINUATION frames
        // included. Request bodies are not used: nghttp2 takes DATA and
        // updates the windows.
        if (!is_request_head(frame)) return 0;
        try {
            self.completed_heads_.push_back(frame->hd.stream_id);
            return 0;
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // The last frame of an answer has gone out: its response is over, even
    // while the stream waits for the rest of the request.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        const bool last = frame->hd.type == NGHTTP2_RST_STREAM ||
                          ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        if (!last) return 0;
        auto& self = of(user);
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it != self.streams_.end()) self.set_answering(*it->second, false);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& self = of(user);
        auto it = self.streams_.find(id);
        if (it == self.streams_.end()) return 0;
        self.set_busy(*it->second, false);
        self.set_answering(*it->second, false);
        self.streams_.erase(it);
        return 0;
    }

    static ssize_t read_string_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto& stream = *static_cast<Http2Session::Stream*>(source->ptr);
        const std::string& body = std::get<std::string>(stream.response.body);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, body.size() - stream.string_sent));
        std::memcpy(buf, body.data() + stream.string_sent, n);
        stream.string_sent += n;
        stream.moved_at = Http2Session::Clock::now();
        if (stream.string_sent == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            stream.sending = false;
            of(user).set_busy(stream, false);
        }
        return static_cast<ssize_t>(n);
    }

    static ssize_t read_file_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto& stream = *static_cast<Http2Session::Stream*>(source->ptr);
        FileSource& file = *stream.file;
        if (file.error != 0) {
            // The headers promised a length already; resetting the stream is
            // the only way left to tell the peer the body is incomplete.
            log::server().error("can't read file for stream {}: {}", id,
                                file.error < 0 ? std::string("file is shorter than announced")
                                               : std::string(std::strerror(file.error)));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // The next read is planned once nghttp2 has taken what it wants, when
        // the windows show what was sent.
        const std::size_t n = file.take(buf, length);
        if (n == 0) {
            file.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        stream.moved_at = Http2Session::Clock::now();
        if (file.body.watch) of(user).watched_.push_back({file.body.watch, n});
        if (file.drained()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            stream.sending = false;
            of(user).set_busy(stream, false);
        }
        return static_cast<ssize_t>(n);
    }
};

// ---------------------------------------------------------------------------

std::unique_ptr<Http2Session> Http2Session::create() {
    std::unique_ptr<Http2Session> self(new Http2Session());
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Http2Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::on_frame_send);
    int rv = nghttp2_session_server_new(&self->session_, callbacks, self.get());
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return nullptr;

    // The header list size is advisory: peers that honour it never meet our
    // 431, the others get it.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_header_bytes)},
    };
    if (nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return nullptr;
    return self;
}

Http2Session::~Http2Session() {
    // Calls no callback: the streams it points at may go after it.
    if (session_) nghttp2_session_del(session_);
}

bool Http2Session::receive(std::string_view bytes) {
    if (broken_) return false;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
        log::server().debug("HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(rv)));
        completed_heads_.clear();
        broken_ = true;
        return false;
    }
    // Streams start here rather than inside nghttp2's callbacks, so that an
    // answer that is ready at once is not submitted from within mem_recv.
    for (std::int32_t id : std::exchange(completed_heads_, {})) {
        auto it = streams_.find(id);
        if (it != streams_.end()) start_stream(*it->second);
    }
    // A WINDOW_UPDATE or SETTINGS frame may have opened room to read into.
    plan_reads();
    return true;
}

bool Http2Session::send(std::string& out, std::size_t limit) {
    bool ok = true;
    while (out.size() < limit) {
        // The frame is only valid until the next call: copy it out.
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            log::server().debug("HTTP/2 send failed: {}", nghttp2_strerror(static_cast<int>(n)));
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    plan_reads();
    return ok;
}

std::vector<Http2Session::StartedRequest> Http2Session::take_requests() { return std::exchange(requests_, {}); }

std::vector<Http2Session::ChunkOrder> Http2Session::take_reads() { return std::exchange(reads_, {}); }

std::vector<Http2Session::WatchedBytes> Http2Session::take_watched() { return std::exchange(watched_, {}); }

void Http2Session::start_stream(Stream& stream) {
    set_busy(stream, true);
    set_answering(stream, true);
    if (stream.head.over()) {
        stream.response = status_only(431);
        submit_answer(stream);
        return;
    }
    // Handlers see the authority where an HTTP/1.1 request carries it.
    if (!stream.authority.empty() && stream.request.header("host") == nullptr) {
        stream.request.headers.push_back({"host", std::move(stream.authority)});
    }
    requests_.push_back({stream.id, std::move(stream.request)});
}

void Http2Session::respond(std::int32_t id, Response response) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // the peer reset the stream meanwhile
    it->second->response = std::move(response);
    submit_answer(*it->second);
}

void Http2Session::submit_answer(Stream& stream) {
    const Response& r = stream.response;
    const std::string status = std::to_string(r.status);
    // The response value alone decides the length and whether a body goes.
    const std::optional<std::string> length = r.content_length();
    const bool send_body = r.sends_body();

    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.size() + 3);
    fields.push_back(field(":status", status));
    for (const Header& h : r.headers) {
        if (h.name != "content-length" && h.name != "date" && !is_connection_specific(h.name)) {
            fields.push_back(field(h.name, h.value));
        }
    }
    fields.push_back(field("date", date_.now()));  // copied by nghttp2 when submitted
    if (length) fields.push_back(field("content-length", *length));

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    if (send_body) {
        if (const auto* file = std::get_if<FileBody>(&r.body)) {
            if (!file->file) {
                log::server().error("file body without a file");
                reset(stream, NGHTTP2_INTERNAL_ERROR);
                return;
            }
            stream.file = std::make_shared<FileSource>(*file);
            provider.read_callback = Http2Callbacks::read_file_body;
        } else {
            provider.read_callback = Http2Callbacks::read_string_body;
        }
    }
    int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), send_body ? &provider : nullptr);
    if (rv != 0) {
        log::server().debug("can't submit HTTP/2 response: {}", nghttp2_strerror(rv));
        stream.file.reset();
        reset(stream, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    stream.sending = send_body;
    stream.moved_at = Clock::now();
    if (stream.file) {
        plan_reads();
    } else if (!send_body) {
        set_busy(stream, false);
    }
}

void Http2Session::reset(Stream& stream, std::uint32_t code) {
    stream.sending = false;
    set_busy(stream, false);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
}

void Http2Session::set_busy(Stream& stream, bool busy) {
    if (stream.busy == busy) return;
    stream.busy = busy;
    if (busy) {
        ++busy_;
    } else {
        --busy_;
    }
}

void Http2Session::set_answering(Stream& stream, bool answering) {
    if (stream.answering == answering) return;
    stream.answering = answering;
    if (answering) {
        ++answering_;
    } else {
        --answering_;
    }
}

// A peer that stopped reading, or keeps a window shut, would hold the
// stream's file, and a run that waits for its answers, for as long as it
// likes.
std::size_t Http2Session::cut_stalled(Clock::time_point moved_before) {
    if (broken_) return 0;
    std::size_t cut = 0;
    for (auto& [id, stream] : streams_) {
        if (!stream->sending || stream->moved_at > moved_before) continue;
        reset(*stream, NGHTTP2_CANCEL);
        ++cut;
    }
    return cut;
}

std::optional<Http2Session::Clock::time_point> Http2Session::oldest_move() const {
    std::optional<Clock::time_point> oldest;
    for (const auto& [id, stream] : streams_) {
        if (stream->sending && (!oldest || stream->moved_at < *oldest)) oldest = stream->moved_at;
    }
    return oldest;
}

// ---------------------------------------------------------------------------
// File bodies: read ahead only into room the peer has opened. A peer that
// keeps its windows shut, or doesn't read what we send, holds no more of our
// memory than its windows and the per-connection cap allow.

std::size_t Http2Session::read_ahead_bytes() const {
    std::size_t held = 0;
    for (const auto& [id, stream] : streams_) {
        if (stream->file) held += static_cast<std::size_t>(stream->file->held());
    }
    return held;
}

void Http2Session::plan_reads() {
    if (broken_) return;
    // Whatever is read must be sendable at once: all streams together within
    // the connection window and our cap, each within its own window.
    const std::int64_t connection_window = nghttp2_session_get_remote_window_size(session_);
    std::int64_t room = std::min<std::int64_t>(static_cast<std::int64_t>(limits::http2_read_ahead_per_connection),
                                               connection_window) -
                        static_cast<std::int64_t>(read_ahead_bytes());
    if (room <= 0) return;
    // The streams holding least go first, so that when room is short every
    // download keeps moving rather than a few taking it all.
    std::vector<Stream*> waiting;
    for (auto& [id, stream] : streams_) {
        if (stream->file && stream->file->may_read()) waiting.push_back(stream.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](const Stream* a, const Stream* b) {
        return std::pair(a->file->held(), a->id) < std::pair(b->file->held(), b->id);
    });
    for (Stream* stream : waiting) {
        if (room <= 0) return;
        FileSource& source = *stream->file;
        const std::int64_t window = nghttp2_session_get_stream_remote_window_size(session_, stream->id);
        const std::int64_t size = std::min({std::min<std::int64_t>(FileSource::read_ahead, window) -
                                                static_cast<std::int64_t>(source.held()),
                                            room, static_cast<std::int64_t>(FileBody::chunk_size),
                                            static_cast<std::int64_t>(source.unrequested())});
        if (size <= 0) continue;
        reads_.push_back({stream->id, stream->file, source.body.offset + source.requested,
                          static_cast<std::size_t>(size)});
        source.requested += static_cast<std::uint64_t>(size);
        source.reading = true;
        room -= size;
    }
}

void Http2Session::chunk_read(const ChunkOrder& order, ChunkResult result) {
    order.source->reading = false;
    auto it = streams_.find(order.stream);
    if (it == streams_.end() || it->second->file != order.source) return;  // the peer reset the stream meanwhile
    FileSource& source = *order.source;
    if (result.error != 0) {
        source.error = result.error;
    } else {
        source.chunks.push_back(std::move(result.data));
    }
    if (source.deferred) {
        source.deferred = false;
        nghttp2_session_resume_data(session_, order.stream);
    }
    plan_reads();
}

// ---------------------------------------------------------------------------
// Closing.

void Http2Session::shutdown() {
    if (broken_ || notice_sent_ || goaway_submitted_) return;
    // Nothing in progress: nothing to finish, and nothing is lost by not
    // waiting for requests that may be on their way.
    if (busy_ == 0) {
        submit_goaway();
        return;
    }
    if (nghttp2_submit_shutdown_notice(session_) != 0 || nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) {
        submit_goaway();
        return;
    }
    notice_sent_ = true;
}

void Http2Session::notice_expired() {
    if (awaiting_notice_answer()) submit_goaway();
}

void Http2Session::submit_goaway() {
    if (goaway_submitted_ || broken_) return;
    goaway_submitted_ = true;
    std::int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
}

bool Http2Session::finished() const {
    // The driver has sent what it could (our GOAWAY) before it asks.
    if (broken_) return true;
    if (nghttp2_session_want_write(session_)) return false;
    if (!nghttp2_session_want_read(session_)) return true;
    // After our GOAWAY no new stream can start; streams the peer keeps open
    // without waiting for anything from us don't hold the connection.
    return goaway_submitted_ && busy_ == 0;
}

}  // namespace corvane_sync_server::server
