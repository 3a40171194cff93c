/*
 * Answers the web view's requests for the app's scheme from the files embedded in the program.
 * Each URL is cut down to its path, looked up, and handed back as a stream with its MIME type.
 */
#include "page_scheme.hpp"

#include <cstdio>

#include <wx/filesys.h>
#include <wx/mstream.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

namespace {

// A memory stream that owns its bytes: wxFSFile outlives this call.
struct OwnedBytes {
    std::string bytes;
};
// The order of the bases matters: OwnedBytes is built first and destroyed last, so the stream's
// pointer into the bytes holds for its whole life.
class OwningMemoryStream : private OwnedBytes, public wxMemoryInputStream {
public:
    explicit OwningMemoryStream(std::string bytes)
        : OwnedBytes{std::move(bytes)}, wxMemoryInputStream(OwnedBytes::bytes.data(), OwnedBytes::bytes.size()) {}
};

}  // namespace

std::string request_path(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        url.remove_prefix(scheme_end + 3);
        const auto path_start = url.find('/');
        url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
    }
    url = url.substr(0, url.find_first_of("?#"));
    if (url.empty()) return "/";
    return std::string(url);
}

PageSchemeHandler::PageSchemeHandler(std::span<const core::EmbeddedFile> files)
    : wxWebViewHandler(wxString::FromUTF8(page_scheme.data(), page_scheme.size())), files_(files) {}

wxFSFile* PageSchemeHandler::GetFile(const wxString& uri) {
    const std::string url = uri.utf8_string();
    auto asset = core::find_asset(files_, request_path(url));
    if (!asset) {
        corvane_sync_server::log::plain(stderr, "could not serve {}: {}", url, asset.error().message());
        return nullptr;
    }
    const wxString mime = wxString::FromUTF8(asset->mime.data(), asset->mime.size());
    // The wxFSFile takes over the stream and deletes it.
    return new wxFSFile(new OwningMemoryStream(std::move(asset->body)), uri, mime, wxString(), wxDateTime::Now());
}

}  // namespace corvane_sync::shell
