#pragma once
// Serves the embedded page to the web view under the app's own URL scheme.

#include <span>
#include <string>
#include <string_view>

#include <wx/webview.h>

#include "core/assets.hpp"

namespace corvane_sync::shell {

inline constexpr std::string_view page_scheme = "corvane";
// The page's origin; localStorage is keyed by it, so it never changes.
inline constexpr std::string_view page_origin = "corvane://localhost";

// The request path of a URL of our scheme: "corvane://localhost/a/b?q#f" ->
// "/a/b". Query and fragment do not select a file.
std::string request_path(std::string_view url);

class PageSchemeHandler : public wxWebViewHandler {
public:
    explicit PageSchemeHandler(std::span<const core::EmbeddedFile> files);
    wxFSFile* GetFile(const wxString& uri) override;

private:
    std::span<const core::EmbeddedFile> files_;
};

}  // namespace corvane_sync::shell
