#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <webkit2/webkit2.h>

#include "native_view.hpp"
#include "shell_log.hpp"
#include "share/spare_memory.hpp"
#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

namespace {

WebKitWebView* native(wxWebView& view) { return static_cast<WebKitWebView*>(view.GetNativeBackend()); }

struct ScriptRun {
    std::size_t bytes;
    std::chrono::steady_clock::time_point started;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<ScriptRun*>(data);
    // Large answers (a whole library's listing) are worth a line: how long
    // the page took to take them in.
    if (run->bytes >= 64 * 1024) {
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run->started);
        log().debug("a script of {} bytes ran in the page in {:.1f} ms", run->bytes, took.count());
    }
    const bool large = run->bytes >= 1024 * 1024;
    delete run;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) {
        corvane_sync_server::log::plain(stderr, "a host script failed in the page: {}", error->message);
        g_error_free(error);
    }
    if (value) g_object_unref(value);
    // The engine's copy of a listing-sized script is gone by now.
    if (large) share::give_back_spare_memory();
}

using MessageCallback = std::function<void(std::string)>;

void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page posts JSON texts; anything else is passed on as the engine
    // writes it and the bridge refuses it.
    gchar* text = jsc_value_to_string(value);
    (*static_cast<MessageCallback*>(data))(text ? text : "");
    g_free(text);
}

void free_callback(gpointer data, GClosure*) { delete static_cast<MessageCallback*>(data); }

}  // namespace

bool add_page_message_handler(wxWebView& view, std::string_view name, const std::string& document_start_script,
                              std::function<void(std::string)> on_message) {
    const std::string channel(name);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native(view));
    const std::string signal = "script-message-received::" + channel;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(message_received),
                          new MessageCallback(std::move(on_message)), free_callback, GConnectFlags(0));
    if (!webkit_user_content_manager_register_script_message_handler(content, channel.c_str())) return false;
    // Frames never get the script: only the top document may speak for the
    // console.
    WebKitUserScript* script =
        webkit_user_script_new(document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return true;
}

std::string engine_message_handler(std::string_view name) {
    return "window.webkit.messageHandlers." + std::string(name);
}

void trust_page_scheme(wxWebView& view, std::string_view scheme) {
    const std::string name(scheme);
    WebKitWebContext* context = webkit_web_view_get_context(native(view));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

void draw_pages_without_compositor() {
    // The engine's own switch; its settings' "never accelerate" policy left
    // the window blank with this engine version.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", /*overwrite=*/0);
}

void run_script_natively(wxWebView& view, const std::string& script) {
    if (script.size() >= 64 * 1024) log().debug("running a script of {} bytes in the page", script.size());
    webkit_web_view_evaluate_javascript(native(view), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, script_done,
                                        new ScriptRun{script.size(), std::chrono::steady_clock::now()});
}

}  // namespace corvane_sync::shell
