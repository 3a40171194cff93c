/*
 * Answers a request path from a table of Brotli-compressed files in memory. find_asset reduces the
 * path to a name, tries a few spellings of it through find_exact and hands the first hit to
 * decompress; when none matches it takes the page itself, so an unknown path yields the page and
 * no error. Nothing is cached, so each request decompresses its file anew. The result owns its
 * body, but its path and mime still view the table's text, which has to outlive it.
 */
#include "assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::core {

using corvane_sync_server::Error;

namespace {

constexpr std::string_view page = "/index.html";

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::assets");
    return l;
}

// Compares whole names byte for byte, and the first of two equal names wins. The pointer leads
// into the caller's table.
const EmbeddedFile* find_exact(std::span<const EmbeddedFile> files, std::string_view path) {
    auto it = std::ranges::find(files, path, &EmbeddedFile::path);
    return it == files.end() ? nullptr : &*it;
}

corvane_sync_server::Result<std::string> decompress(const EmbeddedFile& file) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::unexpected(Error("out of memory for the Brotli decoder"));
    std::string out;
    // Text files of a web page shrink to a fifth or so.
    out.resize(std::max<std::size_t>(file.brotli.size() * 5, 4096));
    std::size_t available_in = file.brotli.size();
    const std::uint8_t* next_in = file.brotli.data();
    std::size_t produced = 0;
    BrotliDecoderResult result;
    // All the input is offered at once, so only a full buffer calls for another turn. Growing may
    // move the buffer, so next_out is worked out again from produced each time: 1000 compressed
    // bytes start with 5000 bytes of room, then 10000, then 20000.
    do {
        if (produced == out.size()) out.resize(out.size() * 2);
        std::size_t available_out = out.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Read before the decoder is destroyed, because the code lives in its state.
    const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(decoder);
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        // Running out of input is no decoder error, so it has no error string and gets words of
        // its own.
        std::string why = result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "data ends early"
                                                                            : BrotliDecoderErrorString(code);
        return std::unexpected(Error("embedded file " + std::string(file.path) + " does not decompress: " + why));
    }
    out.resize(produced);
    return out;
}

}  // namespace

corvane_sync_server::Result<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view request_path) {
    // Without "?" or "#" the search gives npos and the whole path is kept; "/a.js?v=2#top" becomes
    // "/a.js".
    std::string path(request_path.substr(0, request_path.find_first_of("?#")));
    // From here on the path is never empty, which path.back() below relies on; "" becomes "/".
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

    const EmbeddedFile* found = find_exact(files, path);
    if (!found) {
        const std::string as_html = path + ".html";
        logger().debug("no embedded file {}, trying {}", corvane_sync_server::log::quoted(path),
                       corvane_sync_server::log::quoted(as_html));
        found = find_exact(files, as_html);
    }
    if (!found) {
        // "/" and "/docs/" already end with the slash the folder's page needs.
        const std::string as_folder = path + (path.back() == '/' ? "index.html" : "/index.html");
        logger().debug("no embedded file {}.html, trying {}", corvane_sync_server::log::quoted(path),
                       corvane_sync_server::log::quoted(as_folder));
        found = find_exact(files, as_folder);
    }
    if (!found) {
        logger().debug("no embedded file for {}, serving the page", corvane_sync_server::log::quoted(path));
        found = find_exact(files, page);
    }
    if (!found) return std::unexpected(Error("no embedded file for " + path + " and no page to fall back on"));
    return corvane_sync_server::transform(
        decompress(*found), [found](std::string body) { return Asset{found->path, found->mime, std::move(body)}; });
}

}  // namespace corvane_sync::core
