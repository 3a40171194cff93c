#pragma once

#include <span>
#include <string>
// "/file/…": files below the root, streamed, with byte ranges and
// conditional requests, behind the same gate as the listing.

#include <string_view>

#include "corvane_sync_server/data.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// `rest` is the request path after "/file".
// `selected_roots` is what the user shares: a file outside it is not found,
// exactly as the listing leaves it out.
Response static_file_handler(const data::Library& library, std::span<const std::string> selected_roots,
                             const Request& request, std::string_view rest);

}  // namespace corvane_sync_server::server
