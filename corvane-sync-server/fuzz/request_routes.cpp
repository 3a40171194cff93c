// A request as the transports hand it to the routes, written as text:
//
//   METHOD TARGET
//   name: value
//   ...
//
// Its target, query and header values go through the small parsers on their
// own (percent-decoding, the download query, byte ranges, HTTP dates), and
// the whole request through the service over the fixture folder, once sharing
// everything and once sharing only "Albums/". Each answer must be one the
// routes may give: a known status, the cross-origin header, a body that is a
// slice of a file the gate may offer and agrees with the headers, no body
// for HEAD, and the listing exactly as the scan makes it.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/text.hpp"
#include "corvane_sync_server/data.hpp"
#include "fixture.hpp"
#include "server/routes/http_util.hpp"
#include "server/routes/listing_rounds.hpp"
#include "server/routes/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane_sync_server;
using namespace corvane_sync_server::server;

// Aborting is how a finding reaches the fuzzer, which then keeps the input. The text goes out with
// an explicit length because a string_view need not end in a NUL.
[[noreturn]] void fail(const char* what, std::string_view about = {}) {
    std::fprintf(stderr, "request_routes: %s: \"%.*s\"\n", what, static_cast<int>(about.size()), about.data());
    std::abort();
}

// ---- The small parsers ---------------------------------------------------------------

// Years 0 to 9999: what four digits can write.
constexpr std::time_t first_date = -62167219200;
// The last second of the year 9999 in UTC. The entry point also uses it to fold random numbers
// into this range.
constexpr std::time_t last_date = 253402300799;

// Times outside the four-digit years are skipped, not failed, so callers may pass any number.
void check_date_round_trip(std::time_t t) {
    if (t < first_date || t > last_date) return;
    const std::string text = format_http_date(t);
    const auto back = parse_http_date(text);
    if (!back || *back != t) fail("a date we write does not read back", text);
}

void check_header_value(std::string_view value) {
    // The lengths cover an empty file, a single byte, an ordinary size and the largest value,
    // where careless arithmetic on the end of a range would wrap.
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5000}, UINT64_MAX}) {
        const RangeRequest r = parse_range(value, length);
        if (const auto* slice = std::get_if<ByteRange>(&r)) {
            // Both ends are inclusive, so the last byte must lie below the length. With length 0
            // no slice can pass, which means an empty file must never yield one.
            if (slice->first > slice->last || slice->last >= length) fail("a byte range outside the file", value);
        }
    }
    // Whatever the parser accepts from a header must survive being written and read again, even if
    // the header spelled it differently.
    if (const auto t = parse_http_date(value)) check_date_round_trip(*t);
}

void check_target(const Request& request) {
    const std::string_view target = request.target;
    // Without a '?' find gives npos and substr keeps the whole target. The redirect check later
    // relies on the path being a prefix of the target.
    if (request.path() != target.substr(0, target.find('?'))) fail("the path is not the target before '?'", target);
    const std::string decoded = percent_decode_lenient(target);
    if (decoded.size() > target.size()) fail("decoding made the text longer", target);
    if (target.find('%') == std::string_view::npos && decoded != target) fail("decoding changed text without '%'", target);
    std::optional<std::string_view> query;
    // "/download?" gives an empty query, while "/download" gives none at all; the parser gets to
    // see both cases.
    if (const auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
    if (const auto path = extract_path_param(query)) {
        if (!common::is_valid_utf8(*path) || path->find('\0') != std::string::npos) {
            fail("the download query gave a name no file can have", target);
        }
    }
}

// ---- The service ----------------------------------------------------------------------------

struct Service {
    // Members are built in the order they are declared, not the order written here: the library
    // and the stop flag must exist before the listing rounds that take them, and those before the
    // handler.
    Service(asio::io_context& io, std::vector<std::string> selected)
        : library(corvane_fuzz::fixture().root, false),
          listings(library, io.get_executor(), stopping),
          selected_roots(selected),
          handler(make_service(build_router(ServerConfig::make(corvane_fuzz::fixture().root).with_selected_roots(selected),
                                            RouteContext{library, io.get_executor(), stopping, listings}))) {
        auto files = data::list_files(library);
        if (!files) fail("the fixture can't be listed");
        // The expected text is made once, through the same filter and JSON writer, so the fixture
        // folder must stay unchanged while the target runs.
        listing = data::to_json(data::filter_selected_roots(std::move(*files), selected_roots));
    }

    data::Library library;
    std::atomic<bool> stopping{false};
    ListingRounds listings;
    std::vector<std::string> selected_roots;
    RequestHandler handler;
    std::string listing;  // what "/files" must answer
};

std::string path_of_descriptor(int fd) {
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the returned count. A failed
    // call gives an empty path.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits that fit 64 bits: "12a" stops early and is refused, as are an
    // empty text and an overflowing number.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

void check_file_body(const Request& request, const Response& r, const FileBody& body) {
    const std::string_view t = request.target;
    if (!body.file || !*body.file) fail("a file answer without a file", t);
    struct stat st;
    if (::fstat(body.file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) fail("a body from something that is no file", t);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Subtracting after the offset is known to fit avoids the overflow that offset + length could
    // have. For size 10, offset 4 and length 7, 7 > 6 fails.
    if (body.offset > size || body.length > size - body.offset) fail("a body beyond the end of its file", t);
    // The path comes from the open descriptor rather than the request, so it names the file really
    // opened, after any symbolic links.
    if (!corvane_fuzz::fixture().offered.contains(path_of_descriptor(body.file->fd()))) {
        fail("a body from a file that may not be offered", t);
    }
    if (r.status == 200 && (body.offset != 0 || body.length != size)) fail("a whole-file answer that is a slice", t);
    if (r.status == 206) {
        const std::string* range = r.header("content-range");
        // The header's last byte is inclusive: offset 2 and length 4 of a 10-byte file give "bytes
        // 2-5/10". Length 0 would make the subtraction wrap or misstate the end, so it is refused
        // below.
        const std::string want = "bytes " + std::to_string(body.offset) + "-" +
                                 std::to_string(body.offset + body.length - 1) + "/" + std::to_string(size);
        if (!range || *range != want || body.length == 0) fail("content-range disagrees with the slice sent", t);
    }
}

void check_answer(const Service& service, const Request& request, const Response& r) {
    const std::string_view t = request.target;
    const std::string* origin = r.header("access-control-allow-origin");
    if (!origin || *origin != "*") fail("an answer without the cross-origin header", t);
    switch (r.status) {
        case 200: case 206: case 304: case 307: case 400: case 404: case 405: case 412: case 416: break;
        default: fail("an answer with a status the routes never give", std::to_string(r.status));
    }
    if (request.method == "HEAD" && r.sends_body()) fail("a body sent for HEAD", t);
    if (const std::string* length = r.header("content-length")) {
        if (number(*length) != r.body_size()) fail("content-length disagrees with the body", t);
    }
    if (const auto* body = std::get_if<FileBody>(&r.body)) {
        if (r.status != 200 && r.status != 206) fail("a file body with a status that has none", t);
        check_file_body(request, r, *body);
    } else if (r.status == 206) {
        fail("a partial answer that is no file", t);
    }
    if (r.status == 307) {
        const std::string* location = r.header("location");
        const std::string_view path = request.path();
        // The slash goes between path and query: "/a?x=1" must lead to "/a/?x=1". A path already
        // ending in a slash must not redirect, or the client could loop.
        if (path.ends_with('/') || !location || *location != std::string(path) + "/" + std::string(t.substr(path.size()))) {
            fail("a redirect that is not to the folder's own path", t);
        }
    }
    if (r.status == 416) {
        const std::string* range = r.header("content-range");
        const auto* text = std::get_if<std::string>(&r.body);
        if (!(range && range->starts_with("bytes */")) && !(text && !text->empty())) fail("a 416 that says nothing", t);
    }
    // HEAD is held to the same text as GET: the response still carries the listing, and only
    // sends_body() says that it stays unsent.
    if (request.path() == "/files" && r.status == 200 && (request.method == "GET" || request.method == "HEAD")) {
        const auto* text = std::get_if<std::string>(&r.body);
        if (!text || *text != service.listing) fail("the listing is not the scan's", t);
    }
}

// Any bytes make a request, and nothing is rejected. Empty input leaves method and target empty,
// and an empty line becomes a header with an empty name instead of ending the headers.
Request read_request(std::string_view text) {
    Request request;
    request.version = "HTTP/1.1";
    request.peer = "192.0.2.7";
    bool first = true;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            const auto space = line.find(' ');
            request.method = std::string(line.substr(0, space));
            // A first line without a space is all method, with "/" as target. Only the first space
            // splits, so "GET /a b" asks for "/a b".
            request.target = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
            continue;
        }
        // Both transports hand the routes lower-case names.
        const auto colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        request.headers.push_back({common::ascii_lower(line.substr(0, colon)), std::string(value)});
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and reused for all later ones. The context comes first because both
    // services take its executor, and statics are destroyed in reverse order.
    static asio::io_context io;
    static Service everything(io, {});
    static Service albums_only(io, {"Albums/"});

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Request request = read_request(text);
    check_target(request);
    for (const Header& h : request.headers) check_header_value(h.value);
    if (size >= sizeof(std::int64_t)) {
        std::int64_t t;
        // Copied because the input bytes need not be aligned for a 64-bit read.
        std::memcpy(&t, data, sizeof t);
        // The remainder keeps the sign of the number, so dates before 1970 are tried too; those
        // earlier than year 0 are dropped by the check.
        check_date_round_trip(static_cast<std::time_t>(t % (last_date + 1)));
    }

    for (Service* service : {&everything, &albums_only}) {
        std::optional<Response> answer;
        // The callback writes to locals by reference, which holds because run() below finishes
        // before they go out of scope.
        asio::co_spawn(io, service->handler(request), [&](std::exception_ptr error, Response r) {
            if (error) fail("the service threw", request.target);
            answer = std::move(r);
        });
        // A run() that ended for lack of work leaves the context stopped, and without a restart
        // the next run() would return at once with the coroutine untouched.
        io.restart();
        io.run();
        // run() came back with no work left, so a missing answer means the coroutine is suspended
        // with nothing on the context to resume it.
        if (!answer) fail("the service never answered", request.target);
        check_answer(*service, request, *answer);
    }
    return 0;
}
