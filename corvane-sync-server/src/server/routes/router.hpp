#pragma once
// The routes the phone talks to, as functions from a request to a response.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/server.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// "/files": the listing of the root, narrowed to the selected roots.
Response list_files_handler(std::string root, std::vector<std::string> selected_roots,
                            bool allow_top_level_directory_symlinks);

// "/file-by-path?path=…": one whole file, checked by the download gate.
boost::asio::awaitable<Response> download_file_query_handler(std::string root, std::optional<std::string> raw_query,
                                                             bool allow_top_level_directory_symlinks);

// The percent-decoded value of the first "path=" parameter of a raw query.
std::optional<std::string> extract_path_param(std::optional<std::string_view> raw_query);

// "/file/…": a file below the root, streamed, with ranges and conditional
// requests. `rest` is the request path after "/file".
Response static_file_handler(const std::string& root, bool allow_top_level_directory_symlinks,
                             const Request& request, std::string_view rest);

class Router {
public:
    explicit Router(ServerConfig config);
    // Routes one request; OPTIONS and the cross-origin headers are the
    // service's business, not the router's.
    boost::asio::awaitable<Response> route(Request request) const;

private:
    // Each route keeps its own copy of what it needs.
    struct ListRoute {
        std::string root;
        std::vector<std::string> selected_roots;
        bool allow_links;
    } list_;
    struct DownloadRoute {
        std::string root;
        bool allow_links;
    } download_;
    struct StaticRoute {
        std::string root;
        bool allow_links;
    } static_;
};

Router build_router(ServerConfig config);

// The router wrapped in the cross-origin policy and, outermost, the request
// trace: what both transports call for every request.
RequestHandler make_service(Router router);

}  // namespace corvane_sync_server::server
