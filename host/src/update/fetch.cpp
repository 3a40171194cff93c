#include "fetch.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::update {

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::update");
    return l;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool starts_with_https(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme == "https://";
}

// A handle set up the one way the updater talks to servers.
std::expected<Easy, std::string> make_handle(const std::string& url, const Trust& trust) {
    if (!starts_with_https(url)) return std::unexpected(std::string(fetch_text_of::not_https));
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string(fetch_text_of::unreachable));
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that stalls for a minute is given up on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneSync-updater");
    return easy;
}

// The sentence for a failed transfer; the library's own words go to the log.
std::string failure_text(CURL* c, CURLcode code, const char* detail, const std::string& url) {
    logger().warn("update request for {} failed: {} ({})", url, curl_easy_strerror(code), detail);
    switch (code) {
    case CURLE_HTTP_RETURNED_ERROR: {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return "The update server answered with status " + std::to_string(status) + ".";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
        return std::string(fetch_text_of::untrusted);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::string(fetch_text_of::insecure_redirect);
    default:
        return std::string(fetch_text_of::unreachable);
    }
}

struct TextSink {
    std::string body;
    std::size_t limit;
    bool over = false;
};

size_t write_text(char* data, size_t, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    if (sink->body.size() + n > sink->limit) {
        sink->over = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

struct StreamSink {
    CURL* handle;
    DownloadHandler* handler;
    bool started = false;
    std::optional<std::string> failure;

    void start() {
        if (started) return;
        started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (handler->started) {
            handler->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                          : std::nullopt);
        }
    }
};

size_t write_stream(char* data, size_t, size_t n, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    sink->start();
    auto r = sink->handler->chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
    if (!r) {
        sink->failure = std::move(r.error());
        return 0;
    }
    return n;
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, const Trust& trust, std::size_t limit) {
    auto easy = make_handle(url, trust);
    if (!easy) return std::unexpected(easy.error());
    CURL* c = easy->get();
    char detail[CURL_ERROR_SIZE] = {};
    TextSink sink{.body = {}, .limit = limit, .over = false};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_text);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(c);
    if (sink.over) return std::unexpected(std::string(fetch_text_of::too_large));
    if (code != CURLE_OK) return std::unexpected(failure_text(c, code, detail, url));
    return std::move(sink.body);
}

std::expected<void, std::string> download(const std::string& url, const Trust& trust, DownloadHandler& handler) {
    auto easy = make_handle(url, trust);
    if (!easy) return std::unexpected(easy.error());
    CURL* c = easy->get();
    char detail[CURL_ERROR_SIZE] = {};
    StreamSink sink{.handle = c, .handler = &handler, .started = false, .failure = std::nullopt};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_stream);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(c);
    if (sink.failure) return std::unexpected(std::move(*sink.failure));
    if (code != CURLE_OK) return std::unexpected(failure_text(c, code, detail, url));
    // An empty body never reached the write callback.
    sink.start();
    return {};
}

}  // namespace corvane_sync::update
