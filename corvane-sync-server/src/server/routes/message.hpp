#pragma once

#include "corvane_sync_server/server.hpp"
// The transport-free request and response values. The routes map one to the
// other; the HTTP/1.1 and HTTP/2 adapters only move bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/descriptor.hpp"

namespace corvane_sync_server::server {

struct Header {
    std::string name;  // lower case
    std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header with that (lower-case) name, or null.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method;   // "GET", "HEAD", ...
    std::string target;   // as received: path, then "?" and the raw query if any
    std::string version;  // "HTTP/1.1", "HTTP/2.0", ...
    Headers headers;
    // The client's address as text; empty when not known. Bounds what one
    // device may hold of a run.
    std::string peer;

    std::string_view path() const;
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// An open file, closed when the last body that reads it is gone.
using OpenFile = Descriptor;

// A slice of a file, streamed in chunks of `chunk_size` bytes.
struct FileBody {
    static constexpr std::size_t chunk_size = 65536;
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Told of the bytes sent, when someone watches; no one by default.
    std::shared_ptr<BodyWatch> watch{};
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::variant<std::string, FileBody> body;
    // Set for HEAD: the headers are those of the GET answer, no body is sent.
    bool omit_body = false;

    std::uint64_t body_size() const;
    // 1xx, 204 and 304 answers never carry a body (nor announce a length).
    bool status_allows_body() const { return status >= 200 && status != 204 && status != 304; }
    // Whether body bytes go on the wire: never for HEAD or a bodiless status.
    bool sends_body() const { return status_allows_body() && !omit_body && body_size() > 0; }
    // The content-length to announce: the header a route set, else the
    // body's size; nothing when the status has no body. Adapters write this
    // and no other.
    std::optional<std::string> content_length() const;
    void set_header(std::string name, std::string value);
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A bare status with an empty body: how the routes refuse.
inline Response status_only(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

// 405 for a route that only reads.
inline Response method_not_allowed() {
    Response r = status_only(405);
    r.set_header("allow", "GET,HEAD");
    return r;
}

// What both adapters call for every request.
using RequestHandler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace corvane_sync_server::server
