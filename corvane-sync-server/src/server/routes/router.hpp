#pragma once
// The routes the phone talks to, as functions from a request to a response.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/server.hpp"
#include "server/routes/listing_rounds.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// What the routes of one run share; each of these outlives every request of
// the run.
struct RouteContext {
    const data::Library& library;
    // Where work that blocks for long (the scan) runs, so that it holds up no
    // other connection served by the same worker.
    boost::asio::any_io_executor blocking;
    // Set when the run shuts down: a scan in progress ends early.
    const std::atomic<bool>& stopping;
    // The scans "/files" requests share.
    ListingRounds& listings;
    // Who watches the phones; null when nobody does.
    Observer* observer = nullptr;
};

// "/files": the listing of the library, narrowed to the selected roots.
Response list_files_handler(const data::Library& library, std::span<const std::string> selected_roots,
                            const std::atomic<bool>* stop = nullptr);

// "/file-by-path?path=…": one whole file, checked by the download gate and
// streamed from the very file the gate opened.
// A file outside `selected_roots` is not found, as the listing leaves it out.
Response download_file_query_handler(const data::Library& library, std::optional<std::string_view> raw_query,
                                     std::span<const std::string> selected_roots = {});

// The percent-decoded value of the first "path=" parameter of a raw query.
std::optional<std::string> extract_path_param(std::optional<std::string_view> raw_query);

class Router {
public:
    Router(ServerConfig config, RouteContext context);
    // Routes one request; OPTIONS and the cross-origin headers are the
    // service's business, not the router's.
    // `request` must live until the answer is back.
    boost::asio::awaitable<Response> route(const Request& request) const;
    // The answer when it needs no waiting (every route but the listing);
    // nothing when it must be awaited through `route`.
    std::optional<Response> answer_now(const Request& request) const;

    Observer* observer() const { return context_.observer; }

private:
    RouteContext context_;
    // Each route keeps its own copy of what it needs.
    std::vector<std::string> selected_roots_;
};

Router build_router(ServerConfig config, RouteContext context);

// The router wrapped in the cross-origin policy and, outermost, the request
// trace: what both transports call for every request. The service keeps
// `hold` until its last copy is gone, that is until no connection can call
// it any more: whoever made the hold learns so when it is released.
RequestHandler make_service(Router router, std::shared_ptr<const void> hold = {});

}  // namespace corvane_sync_server::server
