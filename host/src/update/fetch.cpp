/*
 * Fetches data over HTTPS with libcurl, either as one bounded string or as a stream of chunks
 * passed to a handler. Both ways start from the same prepared handle, then attach a sink that
 * libcurl's write and progress callbacks share during a blocking transfer. A callback that wants
 * to stop records why in the sink and returns a value that makes libcurl abort. After the transfer
 * the sink is therefore consulted before libcurl's own result code, which would only say that a
 * callback ended it.
 */
#include "fetch.hpp"

#include <algorithm>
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

// Lets the unique_ptr release the handle on every return path, including the early error returns.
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
Result<Easy> make_handle(const std::string& url, const Trust& trust) {
    if (!starts_with_https(url)) return std::unexpected(Error(std::string(fetch_text_of::not_https)));
    // libcurl's global setup must run once before handles are used, and requests may come from
    // different threads.
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(Error(std::string(fetch_text_of::unreachable)));
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // The check above sees only the first address, so redirects need their own protocol limit.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate matches the host name, in addition to
    // the chain check enabled by the peer option.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file->c_str());
    // Turns statuses of 400 and above into a failed transfer, so an error page is not taken for
    // the feed or a package. failure_text then reads the status from the handle.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that all but stalls for a minute is given up on; one that
    // trickles faster than that meets the request's deadline.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 512L);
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
    // make_handle has already required HTTPS for the first address, so this code points to a
    // redirect.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::string(fetch_text_of::insecure_redirect);
    // Reached by the connect timeout, the low-speed rule and the total timeout that fetch_text
    // sets.
    case CURLE_OPERATION_TIMEDOUT:
        return std::string(fetch_text_of::too_slow);
    default:
        return std::string(fetch_text_of::unreachable);
    }
}

struct TextSink {
    std::string body;
    std::size_t limit;
    bool over = false;
    const std::atomic<bool>* cancelled = nullptr;
};

// A nonzero result makes libcurl abort the transfer. The progress callback also runs while no data
// arrives, so a silent server does not hold up cancelling.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* sink = static_cast<TextSink*>(user);
    return sink->cancelled && sink->cancelled->load() ? 1 : 0;
}

size_t write_text(char* data, size_t, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    // A chunk that would pass the limit is refused whole: with a limit of 10 and 8 bytes held, 2
    // more fit but 3 do not. Returning fewer bytes than were given tells libcurl to stop.
    if (sink->body.size() + n > sink->limit) {
        sink->over = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

using Clock = std::chrono::steady_clock;

struct StreamSink {
    CURL* handle;
    DownloadHandler* handler;
    Pace pace;
    Clock::time_point began = Clock::now();
    bool started = false;
    std::optional<Error> failure{};

    // False when the announced length is over the cap: nothing is written.
    bool start() {
        // Called for each chunk, but only the first call does the work. Later calls just report
        // whether a failure has been recorded.
        if (started) return !failure;
        started = true;
        // Stays negative when the server announces no length. The handler is then told nullopt,
        // and the size cap is not applied here.
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && static_cast<std::uint64_t>(length) > pace.max_length) {
            logger().warn("the update server announced {} bytes; refused", static_cast<long long>(length));
            failure = Error(std::string(fetch_text_of::too_large), ErrorKind::too_large);
            return false;
        }
        if (handler->started) {
            handler->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                          : std::nullopt);
        }
        return true;
    }

    // The time the whole download may take: the base deadline plus what its
    // length needs at the slowest pace allowed.
    Clock::time_point deadline(curl_off_t total) const {
        // With the default pace, 16 MiB needs 1024 seconds, so the deadline is 1054 seconds after
        // the start. While the length is unknown, max_length stands in for it, which gives the
        // longest allowance.
        const std::uint64_t length = total > 0 ? static_cast<std::uint64_t>(total) : pace.max_length;
        // The lower bound of 1 prevents a division by zero when the pace is set to 0.
        const auto needs = std::chrono::milliseconds(length * 1000 / std::max<std::uint64_t>(pace.bytes_per_second, 1));
        return began + pace.deadline + needs;
    }
};

int check_pace(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<StreamSink*>(user);
    // Cancelling is tested before the deadline, so a request that is both cancelled and late
    // reports that it was stopped.
    if (sink->pace.cancelled && sink->pace.cancelled->load()) {
        sink->failure = Error(std::string(fetch_text_of::cancelled), ErrorKind::stopped);
        return 1;
    }
    if (Clock::now() <= sink->deadline(total)) return 0;
    sink->failure = Error(std::string(fetch_text_of::too_slow));
    return 1;  // ends the transfer
}

size_t write_stream(char* data, size_t, size_t n, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    // Runs before the chunk is passed on, so the handler hears of the length first and receives no
    // data from a refused download.
    if (!sink->start()) return 0;
    auto r = sink->handler->chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
    if (!r) {
        // Keeps the handler's own error, so download returns it in place of libcurl's general
        // write error.
        sink->failure = std::move(r.error());
        return 0;
    }
    return n;
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const Trust& trust, std::size_t limit,
                                                   const Pace& pace) {
    auto easy = make_handle(url, trust);
    if (!easy) return std::unexpected(easy.error());
    CURL* c = easy->get();
    // Covers the whole request, connecting included. download sets no such limit, because its
    // deadline depends on a length known only once the response has begun.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(pace.deadline.count()));
    // libcurl writes its message here during the transfer, so the buffer must live as long as the
    // transfer does. It starts empty because failure_text logs it even if nothing was written.
    char detail[CURL_ERROR_SIZE] = {};
    TextSink sink{.body = {}, .limit = limit, .over = false, .cancelled = pace.cancelled};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_text);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    // libcurl calls the progress callback only when progress reporting is on. Without this line
    // cancelling would have no effect during the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(c);
    if (sink.over) return std::unexpected(Error(std::string(fetch_text_of::too_large), ErrorKind::too_large));
    // Tested whatever the result code says, so a body that finished arriving just as the flag was
    // set is still dropped.
    if (sink.cancelled && sink.cancelled->load()) return std::unexpected(Error(std::string(fetch_text_of::cancelled), ErrorKind::stopped));
    if (code != CURLE_OK) return std::unexpected(Error(failure_text(c, code, detail, url)));
    return std::move(sink.body);
}

Result<void> download(const std::string& url, const Trust& trust, DownloadHandler& handler,
                                          const Pace& pace) {
    auto easy = make_handle(url, trust);
    if (!easy) return std::unexpected(easy.error());
    CURL* c = easy->get();
    char detail[CURL_ERROR_SIZE] = {};
    StreamSink sink{.handle = c, .handler = &handler, .pace = pace};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_stream);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_pace);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    // Here the progress callback enforces the deadline as well as cancelling, so both depend on
    // this setting.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(c);
    // A failure recorded by a callback carries the exact sentence and kind, so it takes precedence
    // over the transfer's code.
    if (sink.failure) return std::unexpected(std::move(*sink.failure));
    if (code != CURLE_OK) return std::unexpected(Error(failure_text(c, code, detail, url)));
    // An empty body never reached the write callback.
    sink.start();
    return {};
}

}  // namespace corvane_sync::update
