#pragma once
// Work that would block a runtime worker (reading whole files) runs on a pool
// of its own while the request waits.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::server {

boost::asio::thread_pool& blocking_pool();

// The whole file, read on the blocking pool.
boost::asio::awaitable<Result<std::string>> read_whole_file_blocking(std::string path);

}  // namespace corvane_sync_server::server
