#pragma once
// What the shell asks of the platform's web engine beyond wxWebView's own
// interface. Each function is a no-op where the engine needs nothing.

#include <functional>
#include <string>
#include <string_view>

#include <wx/webview.h>

namespace corvane_sync::shell {

// Makes pages of our scheme a secure context (so navigator.clipboard and the
// other secure-only interfaces exist) and lets them make CORS requests. Call
// before the first page of the scheme loads.
void trust_page_scheme(wxWebView& view, std::string_view scheme);

// Draws pages without the GPU compositor. The console is a flat page with
// one scrolling list: composited, it started a second later on a first launch
// (the GL shaders are compiled then, in software where there is no GPU) and
// its web process held a third more memory, for nothing the page shows.
// Call before the first web view exists; a choice already made in the
// environment is kept.
void draw_pages_without_compositor();

// Delivers every text the page posts to the engine's handler `name` to
// `on_message`, on the main thread, and runs `document_start_script` at the
// start of every top-frame document (before the page's own scripts). The
// engine shows its handler to every frame and document, so `on_message`
// must check who posted. wxWebView's own AddScriptMessageHandler also runs a
// script in the current page and waits for it, which holds start-up until
// the engine's page process is up; on WebKitGTK the handler is registered
// without that wait. False when the engine refuses the name.
bool add_page_message_handler(wxWebView& view, std::string_view name, const std::string& document_start_script,
                              std::function<void(std::string)> on_message);

// The script expression that names the engine's own handler `name`.
std::string engine_message_handler(std::string_view name);

// Runs a script in the page without wxWebView's result wrapper, which copies
// and re-escapes the whole script into an eval string: too slow for a
// multi-megabyte listing. Main thread.
void run_script_natively(wxWebView& view, const std::string& script);

}  // namespace corvane_sync::shell
