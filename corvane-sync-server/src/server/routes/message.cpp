/*
 * Looks up and replaces headers and works out the path and body length of messages; names are
 * compared byte for byte, so callers pass them in lower case.
 */
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

std::string_view Request::path() const {
    std::string_view t = target;
    // Without a "?" find gives npos and substr takes the whole target. The view points into
    // target.
    return t.substr(0, t.find('?'));
}

std::uint64_t Response::body_size() const {
    if (const auto* s = std::get_if<std::string>(&body)) return s->size();
    return std::get<FileBody>(body).length;
}

std::optional<std::string> Response::content_length() const {
    if (!status_allows_body()) return std::nullopt;
    // omit_body plays no part here, so a HEAD answer announces the length of the GET body.
    if (const auto* given = header("content-length")) return *given;
    return std::to_string(body_size());
}

void Response::set_header(std::string name, std::string value) {
    for (auto& h : headers) {
        if (h.name == name) {
            h.value = std::move(value);
            return;
        }
    }
    // A file answer has half a dozen headers: room for them at once.
    if (headers.empty()) headers.reserve(8);
    headers.push_back({std::move(name), std::move(value)});
}

}  // namespace corvane_sync_server::server
