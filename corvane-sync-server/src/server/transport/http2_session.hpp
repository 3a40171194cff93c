#pragma once
// The server side of one HTTP/2 connection, without I/O: bytes from the peer
// go in, bytes for the peer come out, and what lies between (requests to
// answer, file pieces to read, when to say GOAWAY) are values for the driver
// to act on. nghttp2 does the framing, HPACK and flow control. The driver
// (http2.cpp) owns the socket, the timers and the threads, and calls in from
// one strand at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/routes/http_util.hpp"
#include "server/routes/message.hpp"
#include "server/transport/http2_file_source.hpp"

struct nghttp2_session;

namespace corvane_sync_server::server {

class Http2Session {
public:
    using Clock = std::chrono::steady_clock;

    // A request whose head is complete. The driver runs the handler and hands
    // its answer to `respond`.
    struct StartedRequest {
        std::int32_t stream = 0;
        Request request;
    };

    // A piece of a file body to read: the driver reads it with
    // `read_file_chunk`, wherever blocking is fine, and hands the result to
    // `chunk_read`.
    struct ChunkOrder {
        std::int32_t stream = 0;
        std::shared_ptr<FileSource> source;
        std::uint64_t offset = 0;
        std::size_t size = 0;
    };

    // Null when nghttp2 can't set a session up (out of memory). The new
    // session has our SETTINGS queued for `send`.
    static std::unique_ptr<Http2Session> create();
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Bytes from the peer, the client preface first. False when the peer
    // broke the protocol: the session then only sends what it still has
    // (its GOAWAY) and is finished.
    bool receive(std::string_view bytes);
    // Appends frames to `out` until `out` holds at least `limit` bytes or
    // nothing is left to send. False when nghttp2 failed: close at once.
    bool send(std::string& out, std::size_t limit);

    // What the last calls asked of the driver, each handed out once.
    std::vector<StartedRequest> take_requests();
    std::vector<ChunkOrder> take_reads();

    // Bytes of watched bodies that the last `send` put in its frames, for
    // the driver to report once it knows where in the connection they lie.
    // Holding the watch keeps a body that ended meanwhile from reporting
    // its end before its last bytes.
    struct WatchedBytes {
        std::shared_ptr<BodyWatch> watch;
        std::uint64_t bytes = 0;
    };
    std::vector<WatchedBytes> take_watched();

    // The handler's answer for a stream. Dropped when the peer has reset the
    // stream meanwhile.
    void respond(std::int32_t stream, Response response);
    void chunk_read(const ChunkOrder& order, ChunkResult result);

    // Graceful close. With no request in progress the final GOAWAY goes out
    // at once. Otherwise a first GOAWAY names the largest stream id, so that
    // requests already on their way are still taken, and a PING follows it;
    // its answer comes back after all of them, and then the final GOAWAY
    // names the last stream we take (or `notice_expired` sends it when the
    // answer is late). Streams up to it are answered in full.
    void shutdown();
    bool awaiting_notice_answer() const { return notice_sent_ && !goaway_submitted_; }
    void notice_expired();
    // A graceful close has begun.
    bool shutting_down() const { return notice_sent_ || goaway_submitted_; }

    // No request in progress: from a complete request head until its answer
    // is handed to nghttp2 whole, a stream is busy.
    bool idle() const { return busy_ == 0; }
    // A response is in progress: from a complete request head until the
    // last frame of its answer has gone out (or the stream closed).
    bool answering() const { return answering_ > 0; }

    // Bodies whose peer takes nothing: a stream whose answer has a body to
    // send and sent none of it since `moved_before` (its window stayed shut,
    // or nothing is sent at all) is reset. How many were.
    std::size_t cut_stalled(Clock::time_point moved_before);
    // When the body that has gone longest without sending anything last
    // sent something (or began); none when no body is on its way.
    std::optional<Clock::time_point> oldest_move() const;
    // The peer broke the protocol.
    bool broken() const { return broken_; }
    // Nothing left to send and nothing to wait for: time to close.
    bool finished() const;
    // File bytes read, or being read, and not yet handed to the sender: all
    // streams together. Bounded by the peer's windows and by
    // `limits::http2_read_ahead_per_connection`.
    std::size_t read_ahead_bytes() const;

private:
    struct Stream;

    Http2Session() = default;

    void start_stream(Stream& stream);
    void submit_answer(Stream& stream);
    void reset(Stream& stream, std::uint32_t code);
    void set_busy(Stream& stream, bool busy);
    void set_answering(Stream& stream, bool answering);
    void submit_goaway();
    void plan_reads();

    // nghttp2's callbacks, in the source file.
    friend struct Http2Callbacks;

    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::int32_t> completed_heads_;  // during one receive
    std::vector<StartedRequest> requests_;
    std::vector<ChunkOrder> reads_;
    std::vector<WatchedBytes> watched_;
    std::size_t busy_ = 0;
    std::size_t answering_ = 0;
    bool notice_sent_ = false;
    bool goaway_submitted_ = false;  // the final one
    bool broken_ = false;
    DateText date_;  // the answers' date header
};

}  // namespace corvane_sync_server::server
