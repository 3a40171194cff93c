// Engines other than WebKitGTK: wxWebView's portable calls are enough.
#include "native_view.hpp"

namespace corvane_sync::shell {

void trust_page_scheme(wxWebView&, std::string_view) {}

void run_script_natively(wxWebView& view, const std::string& script) {
    view.RunScriptAsync(wxString::FromUTF8(script));
}

std::string site_data_directory(wxWebView&) { return {}; }

}  // namespace corvane_sync::shell
