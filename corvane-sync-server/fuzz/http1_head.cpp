// What a LAN peer sends on a new connection, read as the server reads it:
// the protocol told from the first bytes, then on HTTP/1.1 one request after
// another (bodies dropped) until one is refused, asks to close, or the bytes
// end. Each accepted head must be one the server's checks let through, each
// refusal must map to one of our statuses, and the outcome must not depend on
// how the bytes were cut into pieces on the way.
//
// One difference is allowed: a head that never ends. Beast judges a request
// line as soon as one read brings it whole, but when it comes in pieces it
// waits for the end of the head before looking; so a broken line with no end
// of head after it is refused with 400 in one case and dropped when the bytes
// stop in the other. Neither serves anything.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "pieces.hpp"
#include "server/transport/http1_head.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace corvane_sync_server::server;

void fail(const char* what) {
    std::fprintf(stderr, "http1_head: %s\n", what);
    std::abort();
}

// The peer's side of the socket: its bytes, cut into pieces, then the end.
class PeerStream {
public:
    PeerStream(std::string_view bytes, std::size_t largest_piece) : pieces_(bytes, largest_piece) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (pieces_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::string_view piece = pieces_.next(asio::buffer_size(buffers));
        return asio::buffer_copy(buffers, asio::buffer(piece.data(), piece.size()));
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    corvane_fuzz::Pieces pieces_;
};

struct Outcome {
    Protocol protocol = Protocol::none;
    std::vector<Request> requests;
    beast::error_code last_error;  // what ended the connection
    unsigned refusal = 0;          // the status sent for it, 0 for none

    bool operator==(const Outcome& o) const {
        const bool head_never_ended =
            last_error == http::error::partial_message || o.last_error == http::error::partial_message;
        if (protocol != o.protocol || requests.size() != o.requests.size() ||
            (!head_never_ended && (last_error != o.last_error || refusal != o.refusal))) {
            return false;
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const Request& a = requests[i];
            const Request& b = o.requests[i];
            if (a.method != b.method || a.target != b.target || a.version != b.version ||
                a.headers.size() != b.headers.size()) {
                return false;
            }
            for (std::size_t h = 0; h < a.headers.size(); ++h) {
                if (a.headers[h].name != b.headers[h].name || a.headers[h].value != b.headers[h].value) return false;
            }
        }
        return true;
    }
};

// A head that got through must be one our checks allow.
void check_accepted(const RequestReader& reader) {
    const Request& r = reader.request;
    if (r.method.empty() || r.target.empty()) fail("accepted a request without a method or a target");
    if ((r.version == "HTTP/1.0") != (reader.version == 10)) fail("version text disagrees with the version read");
    limits::HeadSize counted;
    counted.add(r.method.size(), r.target.size());
    bool transfer_encoding = false;
    for (const Header& h : r.headers) {
        counted.add(h.name.size(), h.value.size());
        for (char c : h.name) {
            if (c >= 'A' && c <= 'Z') fail("a header name kept upper-case letters");
        }
        if (h.name == "transfer-encoding") transfer_encoding = true;
    }
    if (counted.over()) fail("accepted a head larger than the limit");
    if (transfer_encoding && (!reader.chunked() || reader.version < 11)) {
        fail("accepted a transfer coding other than chunked last on HTTP/1.1");
    }
}

Outcome serve(std::string_view wire, std::size_t largest_piece) {
    Outcome out;
    PeerStream stream(wire, largest_piece);
    beast::flat_buffer buffer;
    boost::system::error_code ec;

    // Telling the protocol, as the connection does before anything else.
    while (true) {
        const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (auto told = tell_protocol(have)) {
            out.protocol = *told;
            if (*told == Protocol::http2 && !have.starts_with(http2_preface)) fail("HTTP/2 told without the preface");
            if (*told == Protocol::http1 && have.size() < http2_preface.size() &&
                http2_preface.starts_with(have)) {
                fail("HTTP/1.1 told from a beginning of the preface");
            }
            break;
        }
        const std::size_t got = stream.read_some(buffer.prepare(4096), ec);
        if (ec) return out;  // closed before saying anything
        buffer.commit(got);
    }
    if (out.protocol != Protocol::http1) return out;

    // One request after another on the same connection.
    while (true) {
        if (buffer.size() == 0) {
            const std::size_t got = stream.read_some(buffer.prepare(8192), ec);
            if (ec) return out;
            buffer.commit(got);
        }
        RequestReader reader;
        http::read(stream, buffer, reader, ec);
        if (ec) {
            out.last_error = ec;
            out.refusal = refusal_status(ec);
            if (out.refusal != 0 && out.refusal != 400 && out.refusal != 413 && out.refusal != 431) {
                fail("refused with a status of no known meaning");
            }
            if (ec == http::error::header_limit && out.refusal != 431) fail("an oversized head is not refused with 431");
            return out;
        }
        check_accepted(reader);
        const bool keep_alive = reader.keep_alive();
        out.requests.push_back(std::move(reader.request));
        if (!keep_alive) return out;
    }
}

void describe(const char* how, const Outcome& o) {
    std::fprintf(stderr, "%s: protocol %d, %zu requests, ended by \"%s\", refused with %u\n", how,
                 static_cast<int>(o.protocol), o.requests.size(), o.last_error.message().c_str(), o.refusal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view wire(reinterpret_cast<const char*>(data), size);
    const Outcome whole = serve(wire, 0);
    const Outcome cut = serve(wire, 64);
    if (!(whole == cut)) {
        describe("whole", whole);
        describe("in pieces", cut);
        fail("the outcome depends on how the bytes were cut");
    }
    return 0;
}
