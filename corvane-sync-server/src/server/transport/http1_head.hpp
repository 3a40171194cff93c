#pragma once
// The byte-level pieces of an HTTP/1.1 connection that need no socket:
// telling the protocol from the first bytes, reading one request head (and
// dropping its body) with our checks, and the status a refused head gets.
// http1.cpp drives them from its coroutines; anything else that has bytes in
// hand (the fuzz targets) can call them directly.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "server/routes/message.hpp"
#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { none, http1, http2 };

// The protocol the first bytes of a connection speak: HTTP/2 once the whole
// preface is there, HTTP/1.1 as soon as they depart from it; nothing while
// they are still a beginning of the preface (the empty text included).
std::optional<Protocol> tell_protocol(std::string_view first_bytes);

// Reads one request straight into our request value. The head is counted
// as both protocols count it; a body is counted and dropped.
class RequestReader : public boost::beast::http::basic_parser<true> {
public:
    RequestReader();

    Request request;
    unsigned version = 11;

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int v, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override;
    void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override;
    void on_finish_impl(boost::beast::error_code&) override;

    limits::HeadSize head_;
    bool transfer_encoding_ = false;
};

// The status for a request we can't take, or 0 to close without one.
unsigned refusal_status(const boost::beast::error_code& ec);

}  // namespace corvane_sync_server::server
