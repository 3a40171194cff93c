#include "server/transport/http2.hpp"
#include "common/executor.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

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
#include "server/transport/delivery.hpp"
#include "server/transport/http2_session.hpp"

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
// How long a graceful close waits for the peer to answer the PING sent behind
// the first GOAWAY before it names the last stream it takes.
constexpr auto shutdown_notice_wait = std::chrono::seconds(1);

// The completion condition of a whole write that notes each time the socket
// takes some of it.
struct NoteProgress {
    Clock::time_point* moved_at;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        *moved_at = Clock::now();
        return asio::transfer_all()(ec, 0);
    }
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, std::unique_ptr<Http2Session> session, RequestHandler handler,
                    ConnectionOptions options)
        : socket_(std::move(socket)),
          strand_(socket_.get_executor()),
          background_(common::inner_executor(strand_)),
          session_(std::move(session)),
          handler_(std::move(handler)),
          options_(options),
          wake_(strand_),
          watchdog_timer_(strand_),
          tasks_changed_(strand_) {
        boost::system::error_code ec;
        peer_ = socket_.remote_endpoint(ec).address().to_string();
    }

    void request_shutdown() override {
        asio::post(strand_, [self = shared_from_this()] { self->begin_shutdown(); });
    }

    void abort() override {
        asio::post(strand_, [self = shared_from_this()] { self->close_now(/*reset=*/true); });
    }

    asio::awaitable<void> run(std::string initial);

    const std::string& peer() const { return peer_; }

private:
    struct TaskDone {
        std::shared_ptr<Http2Connection> self;
        bool reader = false;
        void operator()(const std::exception_ptr& error) const;
    };

    void pump();
    // Tells the run whether a response is in progress, as it changes.
    void track_answers();
    void read_chunk(Http2Session::ChunkOrder order);
    void begin_shutdown();
    // Closes at once; with `reset`, what is still queued for the peer is
    // dropped too (the run is being aborted).
    void close_now(bool reset = false);
    void signal_write() { wake_.cancel(); }
    // Tells the watched bodies in the `batch` bytes about to be written
    // where they end in the connection (at the batch's end, at the latest).
    void report_watched(std::size_t batch);
    // Takes the delivery's last count, then closes.
    void close_socket(bool reset = false);
    template <class Task>
    void spawn(Task task, bool reader);

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watchdog();
    static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t id, Request request);

    tcp::socket socket_;
    asio::any_io_executor strand_;
    // Where file reads go: the runtime's threads rather than the strand, so
    // the strand keeps serving the other streams and the next piece is read
    // while the previous one is sent.
    asio::any_io_executor background_;
    std::unique_ptr<Http2Session> session_;
    RequestHandler handler_;
    ConnectionOptions options_;

    bool idle_ = true;
    Clock::time_point idle_since_ = Clock::now();
    // An answer ended and its last bytes are not written yet.
    bool answer_unwritten_ = false;
    // When the last write that carried (part of) an answer completed.
    std::optional<Clock::time_point> last_answer_write_;
    Clock::time_point notice_deadline_;
    // A write under way, and when the socket last took bytes of it.
    bool writing_ = false;
    Clock::time_point write_moved_at_{};
    // The write under way carries bytes of an answer.
    bool writing_answer_ = false;
    // What the run was last told.
    bool answering_ = false;

    std::string peer_;
    asio::steady_timer wake_;           // cancelled when the session may have something to send
    asio::steady_timer watchdog_timer_;
    asio::steady_timer tasks_changed_;  // cancelled when a spawned task ends
    std::size_t tasks_ = 0;
    bool reading_ = false;

    bool aborted_ = false;  // the socket failed, the peer left or we were aborted: close at once
    bool closing_ = false;  // no session call from here on
    DeliveryGauge delivery_;  // what the socket took, and what the peer has of it
};

// ---------------------------------------------------------------------------
// Running the connection.

asio::awaitable<void> Http2Connection::run(std::string initial) {
    boost::system::error_code ignored;
    if (!aborted_) {
        // A broken session still sends its GOAWAY before the close.
        session_->receive(initial);
        pump();
        spawn(read_loop(), true);
        spawn(watchdog(), false);
        co_await write_loop();
    }

    closing_ = true;
    watchdog_timer_.cancel();
    // Linger, reading and dropping what the peer still sends, only when it
    // may still be reading an answer of ours (or should see why we close):
    // closing with its frames unread would reset the connection and cost it
    // the tail. A connection that never answered, or finished its last
    // answer long enough ago, closes at once.
    const auto now = Clock::now();
    const bool quiet = !session_->broken() &&
                       (!last_answer_write_ || now - *last_answer_write_ >= options_.linger_timeout);
    auto linger_until = now;
    if (aborted_) {
        close_socket();
    } else if (quiet) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        close_socket();
    } else {
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        linger_until = now + options_.linger_timeout;
    }
    // Handlers still running can't be interrupted; they only find the
    // connection closed when they answer.
    while (tasks_ > 0) {
        auto until = Clock::time_point::max();
        if (reading_) {
            if (Clock::now() < linger_until) {
                until = linger_until;
            } else {
                close_socket();
            }
        }
        tasks_changed_.expires_at(until);
        co_await tasks_changed_.async_wait(as_tuple_awaitable);
    }
    close_socket();
    // The files of unfinished answers close with the session, now rather
    // than whenever the last piece read for them comes back.
    session_.reset();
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
        if (!self->closing_) self->close_now();
    }
    if (reader) self->reading_ = false;
    --self->tasks_;
    self->tasks_changed_.cancel();
}

// Acts on what the session asks for after any call into it.
void Http2Connection::pump() {
    for (auto& started : session_->take_requests()) {
        spawn(answer(shared_from_this(), started.stream, std::move(started.request)), false);
    }
    for (auto& order : session_->take_reads()) read_chunk(std::move(order));
    const bool idle = session_->idle();
    if (idle && !idle_) {
        idle_since_ = Clock::now();
        answer_unwritten_ = true;
    }
    idle_ = idle;
    track_answers();
    signal_write();
}

void Http2Connection::track_answers() {
    const bool answering = session_->answering() || writing_answer_;
    if (answering == answering_ || aborted_) return;
    answering_ = answering;
    if (!answering) {
        answered();
    } else if (!Connection::answering()) {
        // A full run closed it for room before this stream began.
        close_now(/*reset=*/true);
    }
}

asio::awaitable<void> Http2Connection::read_loop() {
    std::array<char, read_buffer_size> buffer;
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
        if (ec) {
            // While serving, the end of input means the peer is done with the
            // connection: it can send no more window updates, so an answer in
            // progress could never finish.
            if (!closing_) {
                if (ec != asio::error::eof) log::server().debug("HTTP/2 connection read failed: {}", ec.message());
                close_now();
            }
            co_return;
        }
        if (closing_ || session_->broken()) continue;  // draining before close
        session_->receive(std::string_view(buffer.data(), n));
        pump();
    }
}

asio::awaitable<void> Http2Connection::write_loop() {
    std::string out;
    for (;;) {
        if (aborted_) co_return;
        out.clear();
        const bool carries_answer = answer_unwritten_ || !session_->idle();
        answer_unwritten_ = false;
        const bool answering_before = session_->answering();
        const bool sent = session_->send(out, write_batch);
        report_watched(out.size());
        // The last frames of an answer are still ours until the socket took them.
        writing_answer_ = !out.empty() && (answering_before || session_->answering());
        pump();
        if (!out.empty()) {
            writing_ = true;
            write_moved_at_ = Clock::now();
            auto [ec, written] =
                co_await asio::async_write(socket_, asio::buffer(out), NoteProgress{&write_moved_at_}, as_tuple_awaitable);
            delivery_.handed(written);
            writing_ = false;
            writing_answer_ = false;
            if (!ec) track_answers();
            if (ec) {
                if (!aborted_) log::server().debug("HTTP/2 connection write failed: {}", ec.message());
                close_now();
                co_return;
            }
            if (carries_answer) last_answer_write_ = Clock::now();
        }
        if (!sent) {
            close_now();
            co_return;
        }
        if (!out.empty()) continue;
        if (session_->finished()) co_return;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(as_tuple_awaitable);
    }
}

// Closes a connection that has had no request in progress for the idle
// timeout, completes a graceful close whose PING went unanswered, and cuts
// what the peer stopped taking for the stall limit: a stream whose body sent
// nothing (its window stayed shut), or the whole connection when the socket
// took nothing of a write. It watches through a graceful close too: a drain
// keeps only answers that move.
asio::awaitable<void> Http2Connection::watchdog() {
    const auto stall = options_.send_stall_timeout;
    while (!closing_ && !aborted_) {
        const auto now = Clock::now();
        // Never asleep for longer than the stall limit, so that a body that
        // begins meanwhile is looked at in time.
        auto deadline = now + stall;
        if (writing_) {
            if (now - write_moved_at_ >= stall) {
                log::server().debug("cutting an HTTP/2 connection to {}: it took nothing for {} ms", peer_,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
                close_now(/*reset=*/true);
                co_return;
            }
            deadline = std::min(deadline, write_moved_at_ + stall);
        }
        if (const std::size_t cut = session_->cut_stalled(now - stall); cut > 0) {
            log::server().debug("cut {} HTTP/2 answers to {}: nothing of them was taken for {} ms", cut, peer_,
                                std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
            pump();
        }
        if (const auto oldest = session_->oldest_move()) deadline = std::min(deadline, *oldest + stall);
        if (session_->awaiting_notice_answer()) {
            if (now >= notice_deadline_) {
                session_->notice_expired();
                pump();
                continue;
            }
            deadline = std::min(deadline, notice_deadline_);
        } else if (!session_->shutting_down() && !session_->broken()) {
            if (session_->idle() && now - idle_since_ >= options_.idle_timeout) {
                log::server().debug("closing idle HTTP/2 connection");
                begin_shutdown();
                continue;
            }
            deadline = std::min(deadline, session_->idle() ? idle_since_ + options_.idle_timeout
                                                           : now + options_.idle_timeout);
        }
        watchdog_timer_.expires_at(deadline);
        co_await watchdog_timer_.async_wait(as_tuple_awaitable);
    }
}

void Http2Connection::begin_shutdown() {
    if (closing_ || aborted_ || session_->shutting_down()) return;
    session_->shutdown();
    if (session_->awaiting_notice_answer()) {
        notice_deadline_ = Clock::now() + shutdown_notice_wait;
        watchdog_timer_.cancel();  // to wait for the new deadline
    }
    pump();
}

void Http2Connection::report_watched(std::size_t batch) {
    auto watched = session_->take_watched();
    if (watched.empty()) return;
    const std::uint64_t through = delivery_.handed() + batch;
    const auto& delivery = delivery_.delivery(shared_from_this(), socket_);
    for (auto& w : watched) w.watch->sent(w.bytes, through, delivery);
}

void Http2Connection::close_socket(bool reset) {
    delivery_.closing();
    if (reset) {
        close_with_reset(socket_);
    } else {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
}

void Http2Connection::close_now(bool reset) {
    if (aborted_) return;
    aborted_ = true;
    close_socket(reset);
    watchdog_timer_.cancel();
    signal_write();
}

asio::awaitable<void> Http2Connection::answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                              Request request) {
    Response response;
    bool failed = false;
    request.peer = self->peer_;
    try {
        response = co_await self->handler_(std::move(request));
    } catch (const std::exception& e) {
        log::server().error("request handler failed: {}", e.what());
        failed = true;
    } catch (...) {
        log::server().error("request handler failed");
        failed = true;
    }
    if (failed) response = status_only(500);
    if (self->closing_) co_return;
    self->session_->respond(id, std::move(response));
    self->pump();
}

// File pieces are read off the strand; the result comes back to it.
void Http2Connection::read_chunk(Http2Session::ChunkOrder order) {
    asio::post(background_, [self = shared_from_this(), order = std::move(order)]() mutable {
        ChunkResult result = read_file_chunk(order.source->body.file->fd(), order.offset, order.size);
        asio::any_io_executor strand = self->strand_;
        asio::post(strand, [self = std::move(self), order = std::move(order), result = std::move(result)]() mutable {
            if (self->closing_) return;
            self->session_->chunk_read(order, std::move(result));
            self->pump();
        });
    });
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string initial, RequestHandler handler,
                                  ConnectionSet& connections, ConnectionOptions options,
                                  std::shared_ptr<Connection> replaces) {
    std::shared_ptr<Http2Connection> connection;
    try {
        asio::any_io_executor strand = socket.get_executor();
        auto session = Http2Session::create();
        if (!session) {
            log::server().error("can't start an HTTP/2 session");
            if (replaces) connections.remove(replaces);
            co_return;
        }
        connection = std::make_shared<Http2Connection>(std::move(socket), std::move(session), std::move(handler),
                                                       options);
        if (replaces) {
            connections.replace(replaces, connection);
        } else if (connections.add(connection, connection->peer()) == ConnectionSet::Admission::refused) {
            connection->abort();
            connection.reset();
        }
        // Every session call happens on the socket's strand, whatever
        // executor our caller runs on.
        if (connection) co_await asio::co_spawn(strand, connection->run(std::move(initial)), asio::use_awaitable);
    } catch (const std::exception& e) {
        log::server().error("HTTP/2 connection failed: {}", e.what());
    } catch (...) {
        log::server().error("HTTP/2 connection failed");
    }
    if (connection) connections.remove(connection);
}

}  // namespace corvane_sync_server::server
