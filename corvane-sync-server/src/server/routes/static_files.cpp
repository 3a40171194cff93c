// "/file/…": a plain static file service, except that every file passes the
// same download gate as "/file-by-path". Without the gate anyone on the
// network could fetch hidden files, any file type, or whatever a link inside
// the folder leads to (a user who shares their home folder would share
// ~/.ssh); with it, this route offers exactly what the listing offers, with
// streaming, byte ranges and conditional requests on top.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "server/routes/http_util.hpp"
#include "server/routes/static_files.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::server {

namespace {

// The relative path the request names, or nothing when it must be refused
// (a ".." component, a name that is not UTF-8 or holds a NUL byte).
std::optional<std::string> relative_path(std::string_view rest) {
    std::string decoded = percent_decode_lenient(rest);
    if (!common::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
    std::string relative;
    std::string_view s = decoded;
    while (!s.empty()) {
        std::size_t slash = s.find('/');
        std::string_view part = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        common::push_component(relative, part);
    }
    return relative;
}

// What is not a file we may serve: a folder asked for without its trailing
// "/" is sent to the path with it; anything else is not found, folders with
// the "/" included, since we never serve folder pages.
Response folder_or_not_found(const std::string& root, const std::string& relative, const Request& request,
                             std::string_view rest, std::string_view why) {
    std::string full = root;
    common::push_component(full, relative);
    struct stat st;
    if (!rest.ends_with('/') && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Response r = status_only(307);
        std::string location(request.path());
        location.push_back('/');
        if (std::size_t q = request.target.find('?'); q != std::string::npos) location += request.target.substr(q);
        r.set_header("location", std::move(location));
        return r;
    }
    log::server().debug("static file rejected for {}: {}", log::quoted(relative), why);
    return status_only(404);
}

bool is_not_found_errno(int err) {
    return err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR || err == ENAMETOOLONG ||
           err == ELOOP || err == EILSEQ || err == EINVAL;
}

}  // namespace

Response static_file_handler(const data::Library& library, std::span<const std::string> selected_roots,
                             const Request& request, std::string_view rest) {
    const std::string& root = library.root();
    if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
    if (root.empty()) return status_only(404);
    auto relative = relative_path(rest);
    if (!relative || data::path_has_hidden_component(*relative)) return status_only(404);
    // Not shared: not found, and not a word about whether it exists.
    if (!data::is_selected(*relative, selected_roots)) return status_only(404);

    if (rest.ends_with('/')) return folder_or_not_found(root, *relative, request, rest, "folder requested");
    auto opened = data::open_syncable_file(library, *relative);
    if (!opened) {
        const int err = opened.error().system_error();
        if (err != 0 && !is_not_found_errno(err)) {
            log::server().error("Failed to read file: {}: {}", log::quoted(*relative), opened.error().message());
            return status_only(500);
        }
        // Not found or refused: the reason stays in the debug log.
        return folder_or_not_found(root, *relative, request, rest, opened.error().message());
    }
    const struct stat& st = opened->st;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const std::time_t modified = st.st_mtim.tv_sec;
    const std::string last_modified = format_http_date(modified);

    if (const auto* h = request.header("if-unmodified-since")) {
        if (auto since = parse_http_date(*h); since && modified > *since) return status_only(412);
    }
    if (const auto* h = request.header("if-modified-since")) {
        if (auto since = parse_http_date(*h); since && modified <= *since) {
            Response r = status_only(304);
            r.set_header("last-modified", last_modified);
            return r;
        }
    }

    Response r;
    r.set_header("content-type",
                 std::string(data::syncable_content_type(opened->canonical).value_or("application/octet-stream")));
    r.set_header("last-modified", last_modified);
    r.set_header("accept-ranges", "bytes");
    FileBody body{opened->file, 0, length};

    const std::string* range = request.header("range");
    RangeRequest wanted = range ? parse_range(*range, length) : RangeRequest{NoRange{}};
    if (std::holds_alternative<SeveralRanges>(wanted)) {
        Response refused = status_only(416);
        refused.set_header("content-type", "text/plain; charset=utf-8");
        refused.body = std::string("Cannot serve multipart range requests");
        return refused;
    }
    if (std::holds_alternative<Unsatisfiable>(wanted)) {
        Response refused = status_only(416);
        refused.set_header("content-range", "bytes */" + std::to_string(length));
        return refused;
    }
    if (const auto* slice = std::get_if<ByteRange>(&wanted)) {
        r.status = 206;
        r.set_header("content-range", "bytes " + std::to_string(slice->first) + "-" + std::to_string(slice->last) +
                                          "/" + std::to_string(length));
        body.offset = slice->first;
        body.length = slice->last - slice->first + 1;
    }
    r.set_header("content-length", std::to_string(body.length));
    r.body = std::move(body);
    return r;
}

}  // namespace corvane_sync_server::server
