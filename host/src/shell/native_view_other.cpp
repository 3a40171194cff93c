// Engines other than WebKitGTK: wxWebView's portable calls are enough.
#include "native_view.hpp"

namespace corvane_sync::shell {

void trust_page_scheme(wxWebView&, std::string_view) {}

void draw_pages_without_compositor() {}

bool add_page_message_handler(wxWebView& view, std::string_view name, const std::string& document_start_script,
                              std::function<void(std::string)> on_message) {
    // When the name is refused, nothing is bound and the script is not added.
    if (!view.AddScriptMessageHandler(wxString::FromUTF8(name.data(), name.size()))) return false;
    // The handler takes every script message of this view, whatever name it came in under, and
    // keeps the callback for as long as it stays bound.
    view.Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
              [on_message = std::move(on_message)](wxWebViewEvent& e) { on_message(e.GetString().utf8_string()); });
    return view.AddUserScript(wxString::FromUTF8(document_start_script));
}

std::string engine_message_handler(std::string_view name) {
#ifdef __WXMSW__
    (void)name;
    // WebView2 has one channel per page, so the name plays no part.
    return "window.chrome.webview";
#else
    return "window.webkit.messageHandlers." + std::string(name);
#endif
}

void run_script_natively(wxWebView& view, const std::string& script) {
    // Returns without waiting for the script to finish.
    view.RunScriptAsync(wxString::FromUTF8(script));
}


}  // namespace corvane_sync::shell
