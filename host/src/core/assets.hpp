#pragma once
// The page's files, compiled into the application Brotli-compressed, and the
// lookup that serves a request of the window from them.

#include <span>
#include <string>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::core {

struct EmbeddedFile {
    std::string_view path;  // from the page's root, with a leading "/": "/index.html", "/assets/index-3f2a.js"
    std::string_view mime;
    std::span<const unsigned char> brotli;
};

// The application's embedded files. Defined by the source generated from the
// built page (the shell's build), not by the core.
std::span<const EmbeddedFile> embedded_files();

struct Asset {
    std::string_view path;  // the embedded file that answered
    std::string_view mime;
    std::string body;       // decompressed
};

// The file for a request path ("/assets/x.js", "/", "" ...): the exact path,
// else the path with ".html", else the folder's "index.html", else the page
// "/index.html" itself. A query or fragment is ignored. Fails only when not
// even the page is there or its data does not decompress.
corvane_sync_server::Result<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view request_path);

}  // namespace corvane_sync::core
