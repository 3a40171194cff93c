#include "server/routes/router.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/routes/static_files.hpp"
#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "server/routes/http_util.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::server {

namespace {

std::optional<std::string_view> raw_query_of(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return target.substr(q + 1);
}

}  // namespace

namespace {

// How long a phone waits before it asks again for the listing of a shared
// folder that is away (a drive being plugged back in, a folder renamed back).
constexpr std::string_view retry_unavailable_after = "5";

Response listing_response(const Result<std::vector<data::FileInfo>>& files,
                          std::span<const std::string> selected_roots) {
    if (!files && files.error().kind() == ErrorKind::stopped) return status_only(503);
    if (!files && files.error().kind() == ErrorKind::unavailable) {
        // Never an empty list: a phone that mirrors the listing would delete
        // every song it holds because a drive was unplugged.
        log::server().debug("listing refused: {}", files.error().message());
        Response r = status_only(503);
        r.set_header("retry-after", std::string(retry_unavailable_after));
        return r;
    }
    if (!files) {
        // The phone gets no partial list; it retries later.
        log::server().error("can't list files: {}", files.error().message());
        return status_only(500);
    }
    Response r;
    r.set_header("content-type", "application/json");
    if (selected_roots.empty()) {
        r.body = data::to_json(*files);
    } else {
        // The listing is shared with other requests: narrow a copy.
        std::vector<data::FileInfo> kept;
        for (const auto& f : *files) {
            if (data::is_selected(f.path, selected_roots)) kept.push_back(f);
        }
        r.body = data::to_json(kept);
    }
    return r;
}

}  // namespace

Response list_files_handler(const data::Library& library, std::span<const std::string> selected_roots,
                            const std::atomic<bool>* stop) {
    return listing_response(data::list_shared_files(library, stop), selected_roots);
}

std::optional<std::string> extract_path_param(std::optional<std::string_view> raw_query) {
    if (!raw_query) return std::nullopt;
    std::string_view rest = *raw_query;
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("path=")) {
            // A decoded NUL can't be part of any file's name: the request is
            // malformed, not a name to look up.
            std::string decoded = percent_decode_lenient(piece.substr(5));
            if (decoded.find('\0') != std::string::npos) return std::nullopt;
            return common::to_utf8_lossy(decoded);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

namespace {

// The path as the listing writes it: plain names joined by "/", with empty
// and "." components dropped. Other components leave it as it is: the gate
// refuses them.
std::string listing_form(std::string_view requested) {
    std::string out;
    for (const auto& c : common::components(requested)) {
        if (c.kind != common::ComponentKind::normal) return std::string(requested);
        common::push_component(out, c.text);
    }
    return out;
}

}  // namespace

Response download_file_query_handler(const data::Library& library, std::optional<std::string_view> raw_query,
                                     std::span<const std::string> selected_roots) {
    auto& events = log::server();
    auto path = extract_path_param(raw_query);
    if (!path) return status_only(400);
    // The quoting is work of its own: only when the lines are wanted.
    const bool tracing = events.should_log(spdlog::level::debug);
    if (tracing) events.debug("download request for path: {}", log::quoted(*path));

    if (!data::is_selected(listing_form(*path), selected_roots)) {
        if (tracing) events.debug("download rejected for {}: not shared", log::quoted(*path));
        return status_only(404);
    }
    auto opened = data::open_syncable_file(library, *path);
    if (!opened) {
        if (tracing) events.debug("download rejected for {}: {}", log::quoted(*path), opened.error().message());
        return status_only(404);
    }
    const auto size = static_cast<std::uint64_t>(opened->st.st_size);
    if (tracing) events.debug("serving {} bytes from {}", size, log::quoted(opened->canonical));
    Response r;
    r.set_header("content-type", "application/octet-stream");
    r.set_header("content-length", std::to_string(size));
    r.body = FileBody{std::move(opened->file), 0, size};
    return r;
}

Router::Router(ServerConfig config, RouteContext context)
    : context_(context), selected_roots_(std::move(config.selected_roots)) {}

std::optional<Response> Router::answer_now(const Request& request) const {
    const std::string_view path = request.path();
    if (path == "/files") return std::nullopt;  // the listing may have to wait for a scan
    const bool head = request.method == "HEAD";
    const bool readable = head || request.method == "GET";
    Response r;
    if (path == "/file-by-path") {
        if (!readable) return method_not_allowed();
        r = download_file_query_handler(context_.library, raw_query_of(request.target), selected_roots_);
    } else if (path == "/file" || path.starts_with("/file/")) {
        r = static_file_handler(context_.library, selected_roots_, request, path.substr(5));
    } else {
        return status_only(404);
    }
    // HEAD runs the GET handler in full and only drops the body.
    r.omit_body = head;
    return r;
}

boost::asio::awaitable<Response> Router::route(const Request& request) const {
    if (auto now = answer_now(request)) co_return std::move(*now);
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") co_return method_not_allowed();
    Response r;
    auto listing = co_await context_.listings.fresh(request.peer);
    if (!listing) {
        // Too many listings asked at once (by this device or by all):
        // the phone tries again shortly.
        r = status_only(503);
        r.set_header("retry-after", "1");
    } else {
        r = listing_response(*listing, selected_roots_);
    }
    r.omit_body = head;
    co_return r;
}

Router build_router(ServerConfig config, RouteContext context) { return Router(std::move(config), context); }

namespace {

constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

void add_cors(Response& r) {
    r.set_header("access-control-allow-origin", "*");
    r.set_header("vary", std::string(vary_value));
}

// The request trace around the cross-origin policy around the router. A
// named coroutine taking its arguments by value, because g++ 12 destroys a
// capturing lambda coroutine's captures twice.
boost::asio::awaitable<Response> serve_request(std::shared_ptr<const Router> router, Request request) {
    auto& trace = log::server();
    const auto started = std::chrono::steady_clock::now();
    // Formatted only for the lines that are written: most requests write none.
    const auto span = [&request] {
        return fmt::format("request{{method={} uri={} version={}}}", request.method, log::quoted(request.target),
                           request.version);
    };
    const bool tracing = trace.should_log(spdlog::level::debug);
    if (tracing) trace.debug("{}: request received", span());

    Response r;
    if (request.method == "OPTIONS") {
        r.set_header("access-control-allow-methods", "GET");
    } else {
        // Only the listing ever waits: the rest is answered without a
        // coroutine of its own. (No co_await inside a conditional
        // expression: g++ 12 destroys its temporaries twice.)
        if (auto now = router->answer_now(request)) {
            r = std::move(*now);
        } else {
            r = co_await router->route(request);
        }
    }
    add_cors(r);
    if (Observer* observer = router->observer()) {
        auto watch = observer->answered(request.peer, request.target, r.status, r.omit_body ? 0 : r.body_size());
        if (auto* file = std::get_if<FileBody>(&r.body); file && watch && !r.omit_body) file->watch = std::move(watch);
    }

    // 503 is a refusal of ours (too many listings waiting, or shutting
    // down), not a fault; a line for each would let a flood write the log.
    const bool failed = r.status >= 500 && r.status != 503;
    if (tracing || failed) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (tracing) trace.debug("{}: answered status={} after {} ms", span(), r.status, ms.count());
        if (failed) trace.error("{}: answered with server error status={} after {} ms", span(), r.status, ms.count());
    }
    co_return r;
}

}  // namespace

RequestHandler make_service(Router router, std::shared_ptr<const void> hold) {
    struct Service {
        Router router;
        std::shared_ptr<const void> hold;
    };
    auto service = std::make_shared<const Service>(Service{std::move(router), std::move(hold)});
    // The handler carries one pointer, which fits in the function object
    // itself: the router shares the service's ownership.
    std::shared_ptr<const Router> shared(service, &service->router);
    return [shared](Request request) { return serve_request(shared, std::move(request)); };
}

}  // namespace corvane_sync_server::server
