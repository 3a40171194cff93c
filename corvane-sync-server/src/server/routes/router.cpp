#include "server/routes/router.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/blocking.hpp"
#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "data/path_text.hpp"
#include "server/routes/http_util.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::server {

namespace {

boost::asio::awaitable<Response> list_task(std::string root, std::vector<std::string> selected, bool allow_links) {
    co_return list_files_handler(std::move(root), std::move(selected), allow_links);
}

// The scan blocks for as long as the walk takes; on the blocking pool it
// holds up no other connection served by the same worker.
boost::asio::awaitable<Response> list_files_off_worker(std::string root, std::vector<std::string> selected,
                                                       bool allow_links) {
    co_return co_await boost::asio::co_spawn(blocking_pool(), list_task(std::move(root), std::move(selected), allow_links),
                                             boost::asio::use_awaitable);
}

std::optional<std::string> raw_query_of(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return std::string(target.substr(q + 1));
}

}  // namespace

Response list_files_handler(std::string root, std::vector<std::string> selected_roots,
                            bool allow_top_level_directory_symlinks) {
    auto files = data::list_files_with_options(std::move(root), allow_top_level_directory_symlinks);
    if (!files) {
        // The phone gets no partial list; it retries later.
        log::server().error("can't list files: {}", files.error().message());
        return status_only(500);
    }
    Response r;
    r.set_header("content-type", "application/json");
    r.body = data::to_json(data::filter_selected_roots(std::move(*files), selected_roots));
    return r;
}

std::optional<std::string> extract_path_param(std::optional<std::string_view> raw_query) {
    if (!raw_query) return std::nullopt;
    std::string_view rest = *raw_query;
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("path=")) {
            return common::to_utf8_lossy(percent_decode_lenient(piece.substr(5)));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

boost::asio::awaitable<Response> download_file_query_handler(std::string root, std::optional<std::string> raw_query,
                                                             bool allow_top_level_directory_symlinks) {
    auto& events = log::server();
    auto path = extract_path_param(raw_query);
    if (!path) co_return status_only(400);
    events.debug("download request for path: {}", log::quoted(*path));

    auto resolved = data::resolve_syncable_file_path_with_options(root, *path, allow_top_level_directory_symlinks);
    if (!resolved) {
        events.debug("download rejected for {}: {}", log::quoted(*path), resolved.error().message());
        co_return status_only(404);
    }

    auto contents = co_await read_whole_file_blocking(resolved->native());
    if (!contents) {
        events.debug("failed to read file {}: {}", log::quoted(resolved->native()), contents.error().message());
        co_return status_only(404);
    }
    events.debug("serving {} bytes from {}", contents->size(), log::quoted(resolved->native()));
    Response r;
    r.set_header("content-type", "application/octet-stream");
    r.set_header("content-length", std::to_string(contents->size()));
    r.body = std::move(*contents);
    co_return r;
}

Router::Router(ServerConfig config)
    : list_{config.root, config.selected_roots, config.allow_top_level_directory_symlinks},
      download_{config.root, config.allow_top_level_directory_symlinks},
      static_{config.root, config.allow_top_level_directory_symlinks} {}

boost::asio::awaitable<Response> Router::route(Request request) const {
    const std::string_view path = request.path();
    const bool head = request.method == "HEAD";
    const bool readable = head || request.method == "GET";
    Response r;
    if (path == "/files") {
        if (!readable) co_return method_not_allowed();
        r = co_await list_files_off_worker(list_.root, list_.selected_roots, list_.allow_links);
    } else if (path == "/file-by-path") {
        if (!readable) co_return method_not_allowed();
        r = co_await download_file_query_handler(download_.root, raw_query_of(request.target), download_.allow_links);
    } else if (path == "/file" || path.starts_with("/file/")) {
        r = static_file_handler(static_.root, static_.allow_links, request, path.substr(5));
    } else {
        co_return status_only(404);
    }
    // HEAD runs the GET handler in full and only drops the body.
    r.omit_body = head;
    co_return r;
}

Router build_router(ServerConfig config) { return Router(std::move(config)); }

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
    std::string span;
    if (trace.should_log(spdlog::level::debug) || trace.should_log(spdlog::level::err)) {
        span = fmt::format("request{{method={} uri={} version={}}}", request.method, request.target, request.version);
    }
    trace.debug("{}: started processing request", span);

    Response r;
    if (request.method == "OPTIONS") {
        r.set_header("access-control-allow-methods", "GET");
    } else {
        r = co_await router->route(std::move(request));
    }
    add_cors(r);

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    trace.debug("{}: finished processing request latency={} ms status={}", span, ms.count(), r.status);
    if (r.status >= 500) {
        trace.error("{}: response failed classification=Status code: {} latency={} ms", span, r.status, ms.count());
    }
    co_return r;
}

}  // namespace

RequestHandler make_service(Router router) {
    auto shared = std::make_shared<const Router>(std::move(router));
    return [shared](Request request) { return serve_request(shared, std::move(request)); };
}

}  // namespace corvane_sync_server::server
