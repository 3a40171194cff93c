#include "server/transport/http1_head.hpp"

#include <algorithm>
#include <string>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "common/text.hpp"

namespace corvane_sync_server::server {

namespace beast = boost::beast;
namespace http = beast::http;

std::optional<Protocol> tell_protocol(std::string_view have) {
    const std::size_t n = std::min(have.size(), http2_preface.size());
    if (have.substr(0, n) != http2_preface.substr(0, n)) return Protocol::http1;
    if (have.size() >= http2_preface.size()) return Protocol::http2;
    return std::nullopt;
}

RequestReader::RequestReader() {
    // Beast's own check looks at one stretch of input at a time, so a head
    // that arrives in pieces passes it; ours counts the whole head.
    header_limit(static_cast<std::uint32_t>(limits::max_header_bytes));
    body_limit(limits::max_request_body);
}

void RequestReader::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                                    beast::error_code& ec) {
    version = static_cast<unsigned>(v);
    request.method = std::string(method);
    request.target = std::string(target);
    request.version = v == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!head_.add(method.size(), target.size())) ec = http::error::header_limit;
}

void RequestReader::on_response_impl(int, beast::string_view, int, beast::error_code&) {}

void RequestReader::on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
    if (!head_.add(name.size(), value.size())) {
        ec = http::error::header_limit;
        return;
    }
    if (field == http::field::transfer_encoding) transfer_encoding_ = true;
    if (request.headers.empty()) request.headers.reserve(8);  // a phone sends a handful
    request.headers.push_back(
        {common::ascii_lower(std::string_view(name.data(), name.size())), std::string(value)});
}

void RequestReader::on_header_impl(beast::error_code& ec) {
    // Only a chunked body, chunked last, has a length we can find; read
    // any other way, its bytes would be taken for the next request. An
    // HTTP/1.0 request has no business with transfer codings at all.
    if (transfer_encoding_ && (!chunked() || version < 11)) ec = http::error::bad_transfer_encoding;
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t RequestReader::on_body_impl(beast::string_view body, beast::error_code&) { return body.size(); }

void RequestReader::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
    return body.size();
}

void RequestReader::on_finish_impl(beast::error_code&) {}

unsigned refusal_status(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return 400;
    }
    return 0;  // closed, timed out or cancelled
}

}  // namespace corvane_sync_server::server
