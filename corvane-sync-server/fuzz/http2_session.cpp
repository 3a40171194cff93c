// An HTTP/2 connection's bytes from a LAN peer, fed to the session the way
// its driver feeds it (in pieces, answering requests now or a little later,
// reading file pieces a round late), with everything the session sends read
// back as the peer would read it. The peer must only ever see well-formed
// frames, each answer's status and length as the handler gave them and its
// body bytes exactly the file's or the text's, and the session must never
// hold more read-ahead than its cap.

#include <sys/mman.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.hpp"
#include "server/routes/http_util.hpp"
#include "server/transport/http2_session.hpp"
#include "server/transport/limits.hpp"

namespace {

using namespace corvane_sync_server;
using namespace corvane_sync_server::server;

// Tests a session from both ends at once. Driver passes it the input, answers its requests and
// carries out its file reads; answer() builds each response together with an Expected record of
// what must arrive; Peer decodes the session's output frame by frame and compares it with that
// record. The two sides meet in Peer::expected, keyed by stream number, so a record has to be
// stored before pump() lets the peer read the answer. A mismatch ends in fail(), which aborts so
// that the fuzzer keeps the input.
[[noreturn]] void fail(const char* what, std::int64_t detail = 0) {
    std::fprintf(stderr, "http2_session: %s (%lld)\n", what, static_cast<long long>(detail));
    std::abort();
}

// ---- What the handler serves ------------------------------------------------

// A song-sized file, larger than one stream's window, so that its body needs
// the peer's window updates; byte i of it is file_byte(i).
constexpr std::uint64_t song_size = 150 * 1024;
// The product alone repeats every 256 bytes; adding i >> 9 changes the pattern from one 512-byte
// block to the next, so data taken from a neighbouring block shows up. Byte 0 is 0, for example,
// and byte 512 is 1.
char file_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 9)) & 0xff); }
// A file that ends before the length its answer announces.
constexpr std::uint64_t cut_file_size = 1000;
// Of the 4000 bytes promised, 1000 exist, so this body can never be completed and its stream can't
// end normally.
constexpr std::uint64_t cut_file_announced = 4000;

// Descriptors and text shared by all inputs of the process; they stay open and unchanged from the
// first use on.
struct Files {
    int song = -1;
    int cut = -1;
    std::string listing;
};

// The bytes follow file_byte(), so the peer can work out what belongs at an offset without reading
// the file. A short write counts as a failure. Writing leaves the file position at the end, and a
// dup() shares that position, so readers must give their own offset.
int memory_file(const char* name, std::uint64_t size) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) fail("can't make a memory file");
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = file_byte(i);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("can't fill a memory file");
    return fd;
}

// Built on the first call and kept for the life of the process. Expected::text points into the
// listing held here, so the object must not be rebuilt or changed between inputs.
const Files& files() {
    static const Files f = [] {
        Files made;
        made.song = memory_file("song", song_size);
        made.cut = memory_file("cut", cut_file_size);
        // Entries are 42 to 44 bytes long, so this stops after 458 of them at 20042 bytes. That is
        // more than HTTP/2's default largest frame of 16384 bytes, so the text has to travel in
        // several DATA frames unless the peer allows bigger ones.
        for (int i = 0; made.listing.size() < 20000; ++i) {
            made.listing += "{\"path\":\"Albums/Tide " + std::to_string(i) + ".flac\",\"size\":4096},";
        }
        return made;
    }();
    return f;
}

// What the peer must receive on a stream, as the handler answered it.
struct Expected {
    unsigned status = 0;
    bool head = false;       // HEAD: headers only
    bool may_reset = false;  // the file ends early: the stream is reset midway
    // Kept apart from length because the two differ for HEAD: a HEAD for the song may announce
    // 153600 bytes while length is 0. Empty means that the peer must see no content-length at all.
    std::optional<std::uint64_t> announced;  // content-length, HEAD included
    std::uint64_t length = 0;                // body bytes sent
    std::uint64_t file_offset = 0;
    // Not owned; points at the listing in files(). When null, bytes are checked with file_byte(),
    // which fits the cut file too, since it is filled with the same pattern from offset 0.
    const std::string* text = nullptr;  // else the song's bytes from file_offset
};

// A body reading `length` bytes of a fresh descriptor of `fd` from `offset`.
FileBody file_body(int fd, std::uint64_t offset, std::uint64_t length) {
    FileBody body;
    // Duplicating gives this body a descriptor number of its own, apart from the shared one in
    // files(). The length isn't checked against the file's size, which is what lets the cut file
    // promise too much.
    body.file = std::make_shared<OpenFile>(::dup(fd));
    body.offset = offset;
    body.length = length;
    return body;
}

// Fills in the record next to the response, then takes status and announced length from the
// finished response, so defaults and headers set by helpers are covered as well. The caller must
// store the record before the response can be sent.
Response answer(const Request& request, Expected& expected) {
    const std::string_view path = request.path();
    expected.head = request.method == "HEAD";
    Response r;
    if (path.starts_with("/file/")) {
        FileBody body = file_body(files().song, 0, song_size);
        r.status = 200;
        if (const std::string* range = request.header("range")) {
            // Three outcomes: a usable range gives 206, NoRange keeps the full 200 answer, and
            // anything else becomes 416. Both ends of a range are included, so first 100 and last
            // 199 give offset 100 and length 199 - 100 + 1 = 100.
            const RangeRequest wanted = parse_range(*range, song_size);
            if (const auto* slice = std::get_if<ByteRange>(&wanted)) {
                r.status = 206;
                body.offset = slice->first;
                body.length = slice->last - slice->first + 1;
            } else if (!std::holds_alternative<NoRange>(wanted)) {
                r = status_only(416);
            }
        }
        // After a 416 the prepared file body is left out and the expected length stays 0, so a
        // single song byte on that stream would be reported.
        if (r.status != 416) {
            r.set_header("content-type", "audio/flac");
            expected.file_offset = body.offset;
            expected.length = body.length;
            r.body = std::move(body);
        }
    } else if (path == "/files") {
        r.set_header("content-type", "application/json");
        r.body = files().listing;
        expected.text = &files().listing;
        expected.length = files().listing.size();
    } else if (path == "/file-by-path") {
        r.body = file_body(files().cut, 0, cut_file_announced);
        expected.length = cut_file_announced;
        expected.may_reset = true;
    } else {
        r = status_only(404);
    }
    r.set_header("access-control-allow-origin", "*");
    r.omit_body = expected.head;
    expected.status = r.status;
    if (auto announced = r.content_length()) expected.announced = std::stoull(*announced);
    // Has to come after the branches above, which set the length as if for GET. With HEAD it drops
    // to 0 while the announced length stays.
    if (!r.sends_body()) expected.length = 0;
    return r;
}

// ---- The peer's side: every frame the session sends ----------------------------

class Peer {
public:
    Peer() {
        // One decoder serves the whole connection, because HPACK's table carries over from one
        // header block to the next. Blocks must therefore be decoded completely and in the order
        // they arrive, even those of streams of no further interest.
        if (nghttp2_hd_inflate_new(&inflater_) != 0) fail("no header decoder");
    }
    ~Peer() { nghttp2_hd_inflate_del(inflater_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::map<std::int32_t, Expected> expected;

    // Takes output cut at any point. A frame is handled once its 9-byte header and whole payload
    // are here: a payload of 5 bytes needs 14. The rest waits in pending_ for the next call.
    // Payload views point into pending_, so the erase comes after the loop.
    void read(std::string_view bytes) {
        pending_.append(bytes);
        std::size_t at = 0;
        while (pending_.size() - at >= 9) {
            const auto* h = reinterpret_cast<const std::uint8_t*>(pending_.data() + at);
            const std::uint32_t length = (std::uint32_t(h[0]) << 16) | (std::uint32_t(h[1]) << 8) | h[2];
            if (pending_.size() - at < 9 + length) break;
            // The top bit of the stream number is reserved and is masked off.
            const std::int32_t stream = static_cast<std::int32_t>(
                ((std::uint32_t(h[5]) << 24) | (std::uint32_t(h[6]) << 16) | (std::uint32_t(h[7]) << 8) | h[8]) &
                0x7fffffffu);
            frame(h[3], h[4], stream, std::string_view(pending_.data() + at + 9, length));
            at += 9 + length;
        }
        pending_.erase(0, at);
    }

private:
    struct Seen {
        bool headers_done = false;
        bool ended = false;
        bool reset = false;
        unsigned status = 0;
        std::optional<std::uint64_t> announced;
        // Body bytes so far, which is also the body offset of the next DATA byte.
        std::uint64_t received = 0;
    };

    void frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
        if (!first_seen_) {
            first_seen_ = true;
            if (type != NGHTTP2_SETTINGS || stream != 0) fail("the session did not start with its SETTINGS");
        }
        // HTTP/2 allows no other frame, not even on another stream, between HEADERS and the
        // CONTINUATION that completes it.
        if (in_block_ && type != NGHTTP2_CONTINUATION) fail("a header block was interrupted", type);
        switch (type) {
            case NGHTTP2_DATA: data(flags, stream, payload); break;
            case NGHTTP2_HEADERS: {
                if (stream == 0 || stream % 2 == 0) fail("HEADERS on a stream the peer did not open", stream);
                // Padding comes off first because its length byte stands before the five priority
                // bytes.
                if (flags & NGHTTP2_FLAG_PADDED) payload = unpad(payload);
                if (flags & NGHTTP2_FLAG_PRIORITY) {
                    if (payload.size() < 5) fail("short priority fields");
                    payload.remove_prefix(5);
                }
                // Copied, since the payload view dies with the erase in read() and a CONTINUATION
                // may come in a later call. The flags are kept too: END_STREAM is set on HEADERS,
                // never on CONTINUATION, but takes effect when the block is complete.
                block_.assign(payload);
                block_stream_ = stream;
                block_flags_ = flags;
                in_block_ = true;
                if (flags & NGHTTP2_FLAG_END_HEADERS) headers_done();
                break;
            }
            case NGHTTP2_CONTINUATION:
                if (!in_block_ || stream != block_stream_) fail("CONTINUATION out of place", stream);
                block_.append(payload);
                if (flags & NGHTTP2_FLAG_END_HEADERS) headers_done();
                break;
            case NGHTTP2_RST_STREAM: {
                if (stream == 0 || payload.size() != 4) fail("malformed RST_STREAM", stream);
                Seen& s = seen_[stream];
                auto it = expected.find(stream);
                const auto* code = reinterpret_cast<const std::uint8_t*>(payload.data());
                const bool ours = code[0] == 0 && code[1] == 0 && code[2] == 0 && code[3] == NGHTTP2_INTERNAL_ERROR;
                // A protocol error of the peer's may reset any stream; giving
                // up an answer of our own is only for a file that ends early.
                if (ours && s.headers_done && (it == expected.end() || !it->second.may_reset)) {
                    fail("an answered stream was given up", stream);
                }
                // From here on, DATA on this stream is an error.
                s.reset = true;
                break;
            }
            case NGHTTP2_SETTINGS:
            case NGHTTP2_PING:
            case NGHTTP2_GOAWAY:
                if (stream != 0) fail("a connection frame on a stream", stream);
                if (type == NGHTTP2_PING && payload.size() != 8) fail("a PING of the wrong size");
                if (type == NGHTTP2_GOAWAY && payload.size() < 8) fail("a short GOAWAY");
                break;
            case NGHTTP2_WINDOW_UPDATE:
                // Allowed on the connection as well as on a stream, so the stream number isn't
                // checked.
                if (payload.size() != 4) fail("a WINDOW_UPDATE of the wrong size");
                break;
            default:
                // No PUSH_PROMISE, no PRIORITY, nothing unknown.
                fail("a frame type the server never sends", type);
        }
    }

    static std::string_view unpad(std::string_view payload) {
        // The first byte counts the padding at the end. In a payload of 10 bytes starting with 3,
        // the data is the 6 bytes from index 1. A count of 9 leaves no data, and 10 or more can't
        // fit.
        if (payload.empty() || static_cast<std::uint8_t>(payload[0]) >= payload.size()) fail("bad padding");
        const std::size_t pad = static_cast<std::uint8_t>(payload[0]);
        return payload.substr(1, payload.size() - 1 - pad);
    }

    // Decodes the collected block field by field, then compares status and announced length with
    // the handler's record. It runs once per stream, as a second block fails.
    void headers_done() {
        in_block_ = false;
        Seen& s = seen_[block_stream_];
        if (s.headers_done) fail("a second header block (we send no trailers)", block_stream_);
        s.headers_done = true;
        auto* in = reinterpret_cast<std::uint8_t*>(block_.data());
        std::size_t left = block_.size();
        bool seen_status = false;
        while (true) {
            nghttp2_nv nv;
            int flags = 0;
            // A call uses up some input and yields at most one field, so the loop goes on until
            // the decoder reports the end of the block. The last argument says that no more input
            // follows.
            const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) fail("the session's header block does not decode", used);
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                if (name == ":status") {
                    if (seen_status) fail("two statuses");
                    seen_status = true;
                    s.status = static_cast<unsigned>(std::atoi(std::string(value).c_str()));
                } else if (name.starts_with(':')) {
                    fail("a request pseudo-header in an answer");
                } else if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") {
                    fail("a connection-specific field on HTTP/2");
                } else if (name == "content-length") {
                    if (s.announced) fail("two content-lengths");
                    s.announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
                }
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                // Readies the decoder for the next block while keeping its table.
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (used == 0 && left == 0) fail("a header block ends in the middle");
        }
        if (!seen_status) fail("an answer without a status");
        auto it = expected.find(block_stream_);
        if (it == expected.end()) {
            // Only the session's own refusal answers without the handler.
            if (s.status != 431) fail("an answer nobody gave", s.status);
        } else {
            const Expected& e = it->second;
            if (s.status != e.status) fail("the status differs from the handler's", s.status);
            if (s.announced != e.announced) fail("the announced length differs from the handler's", block_stream_);
        }
        if (block_flags_ & NGHTTP2_FLAG_END_STREAM) end(s, block_stream_);
    }

    void data(std::uint8_t flags, std::int32_t stream, std::string_view payload) {
        if (stream == 0) fail("DATA on the connection");
        if (flags & NGHTTP2_FLAG_PADDED) payload = unpad(payload);
        Seen& s = seen_[stream];
        // A body needs its headers first, and nothing may follow the end of the stream or a reset.
        if (!s.headers_done || s.ended || s.reset) fail("DATA out of place", stream);
        auto it = expected.find(stream);
        if (it == expected.end()) {
            if (!payload.empty()) fail("a body nobody gave", stream);
        } else {
            const Expected& e = it->second;
            for (std::size_t i = 0; i < payload.size(); ++i) {
                const std::uint64_t at = s.received + i;
                // Must come before the lookup below, since the text holds exactly length bytes.
                // For a range from offset 100 with 60 bytes received, payload byte 5 is body byte
                // 65 and is compared with file_byte(165).
                if (at >= e.length) fail("more body than announced", stream);
                const char want = e.text ? (*e.text)[at] : file_byte(e.file_offset + at);
                if (payload[i] != want) fail("a body byte differs from the source", static_cast<std::int64_t>(at));
            }
        }
        // Counted before end() is called, which compares the total.
        s.received += payload.size();
        if (flags & NGHTTP2_FLAG_END_STREAM) end(s, stream);
    }

    // Reached from HEADERS for answers without a body and from DATA otherwise. A normal end must
    // bring the exact length, so the cut file ending politely after 1000 bytes fails here; a reset
    // doesn't pass through.
    void end(Seen& s, std::int32_t stream) {
        s.ended = true;
        auto it = expected.find(stream);
        const std::uint64_t want = it == expected.end() ? 0 : it->second.length;
        if (s.received != want) fail("a body ended short", stream);
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string pending_;
    bool first_seen_ = false;
    bool in_block_ = false;
    std::string block_;
    std::int32_t block_stream_ = 0;
    std::uint8_t block_flags_ = 0;
    std::map<std::int32_t, Seen> seen_;
};

// ---- The driver -------------------------------------------------------------------

class Driver {
public:
    // Keeps a reference, so the session must outlive the driver.
    explicit Driver(Http2Session& session) : session_(session) {}

    // One round: what was held back from the last round goes in first.
    void round(bool hold_back) {
        // Both lists are emptied before use, so what this round holds back waits for the next one
        // instead of being handled at once.
        for (auto& [stream, response] : std::exchange(held_answers_, {})) session_.respond(stream, std::move(response));
        for (auto& order : std::exchange(held_reads_, {})) {
            session_.chunk_read(order, read_file_chunk(order.source->body.file->fd(), order.offset, order.size));
        }
        for (auto& started : session_.take_requests()) {
            Expected expected;
            Response response = answer(started.request, expected);
            // Stored even when the answer is held back, and before respond(), so the peer knows
            // what to expect whenever the headers come out.
            peer.expected[started.stream] = expected;
            // Some answers take a while, as a listing does.
            if (hold_back && started.stream % 3 == 0) {
                held_answers_.emplace_back(started.stream, std::move(response));
            } else {
                session_.respond(started.stream, std::move(response));
            }
        }
        // Reads land a round late, as they would from the pool.
        for (auto& order : session_.take_reads()) held_reads_.push_back(std::move(order));
        pump();
        if (session_.read_ahead_bytes() > limits::http2_read_ahead_per_connection) {
            fail("read ahead beyond the cap", static_cast<std::int64_t>(session_.read_ahead_bytes()));
        }
    }

    void pump() {
        // Bounded, so a session that keeps producing output can't hang the run. Output is checked
        // even when send() reports failure.
        for (int i = 0; i < 256; ++i) {
            std::string out;
            const bool ok = session_.send(out, 64 * 1024);
            peer.read(out);
            if (!ok || out.empty()) return;
        }
    }

    bool waiting() const { return !held_answers_.empty() || !held_reads_.empty(); }

    Peer peer;

private:
    Http2Session& session_;
    std::vector<std::pair<std::int32_t, Response>> held_answers_;
    std::vector<Http2Session::ChunkOrder> held_reads_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto session = Http2Session::create();
    if (!session) fail("no session");
    Driver driver(*session);
    // Reads what the session sends unprompted, before it has seen any input.
    driver.pump();

    corvane_fuzz::Pieces pieces(std::string_view(reinterpret_cast<const char*>(data), size), 96);
    while (!pieces.empty() && !session->broken()) {
        const bool taken = session->receive(pieces.next(SIZE_MAX));
        // The two are opposites: input is taken exactly when the session isn't broken afterwards.
        if (taken == session->broken()) fail("receive and broken() disagree");
        driver.round(true);
    }
    // The peer has said everything: let what is under way finish, then
    // close the way a shutdown does.
    for (int i = 0; i < 64 && driver.waiting(); ++i) driver.round(false);
    session->shutdown();
    for (int i = 0; i < 64; ++i) {
        driver.round(false);
        // Stands in for the driver's timer: if the peer hasn't answered the shutdown notice after
        // a round, the wait is ended at once.
        if (session->awaiting_notice_answer()) session->notice_expired();
        if (!driver.waiting()) break;
    }
    // The loop can stop right after notice_expired(), so whatever that call made ready is still to
    // be read and checked.
    driver.pump();
    return 0;
}
