#pragma once
// "/file/…": files below the root, streamed, with byte ranges and
// conditional requests, behind the same gate as the listing.

#include <string_view>

#include "corvane_sync_server/data.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// `rest` is the request path after "/file".
Response static_file_handler(const data::Library& library, const Request& request, std::string_view rest);

}  // namespace corvane_sync_server::server
