#pragma once
// Executors of the async runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane_sync_server::common {

// The executor below a strand (the runtime's own threads), or `ex` itself
// when it is no strand we know. Work that must not be serialised with the
// strand's other work goes there.
inline boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->get_inner_executor();
    return ex;
}

}  // namespace corvane_sync_server::common
