/*
 * Prepares and sends crash events. parse_dsn checks the configured address and splits it into a
 * POST URL and a key, report_envelope reshapes the JSON made by report_json into the service's
 * line-based envelope, and send_envelope POSTs that text with libcurl. Building does no network
 * work and sending doesn't look inside the body, so the two steps fail separately, each with its
 * reason in the Result.
 */
#include "upload.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvane_sync::crash {
namespace {

// Literal addresses are judged by value, so the whole 127 block counts. A name must be exactly
// "localhost"; no name is resolved to find out where it leads.
bool is_loopback_host(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: return u.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: return u.encoded_host() == "localhost";
        default: return false;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl calls this repeatedly during a transfer, and a result other than 0 aborts it, which
// curl_easy_perform then returns as an error. The pointer is the caller's flag, set through
// CURLOPT_XFERINFODATA.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// Claims all bytes as taken, since a smaller count makes libcurl fail the transfer. With no write
// function at all, libcurl would print the answer to standard output.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

namespace json = boost::json;

// 32 hex digits from the text: two FNV-1a passes with different starts.
std::string id_of(std::string_view text) {
    std::uint64_t a = 14695981039346656037ull, b = 0x9e3779b97f4a7c15ull;
    // Bytes are taken as unsigned because plain char is signed on some platforms: a byte above
    // 0x7f would be sign-extended there and give another id. The products wrap modulo 2^64, as FNV
    // intends.
    for (unsigned char c : text) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 1099511628211ull;
    }
    // Two numbers padded to 16 digits and the closing zero make 33. Without the padding, a small
    // value would shorten the id.
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return out;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    char when[32];
    // strftime says 0 rather than write a cut-off time.
    if (!::gmtime_r(&t, &tm) || std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return when;
}

const json::value* member(const json::object& o, std::string_view name) { return o.if_contains(name); }

// A missing member and one of another type both read as empty, so callers need a single test for
// "nothing usable".
std::string text_of(const json::object& o, std::string_view name) {
    const json::value* v = member(o, name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

Result<std::string> report_envelope(std::string_view report_json) {
    boost::system::error_code ec;
    json::value parsed = json::parse(report_json, ec);
    if (ec || !parsed.is_object()) return std::unexpected(Error("a kept crash report is not JSON"));
    const json::object& report = parsed.get_object();
    // if_object and if_array give null for another type, so a reason that is a string is refused
    // like a missing one. These pointers lead into parsed, which has to stay alive and unchanged
    // while they are used.
    const json::object* reason = member(report, "reason") ? member(report, "reason")->if_object() : nullptr;
    const json::array* frames = member(report, "frames") ? member(report, "frames")->if_array() : nullptr;
    if (!reason || !frames) return std::unexpected(Error("a kept crash report has no reason or stack"));

    // The service lists a stack from the outermost call in, ours starts at
    // the crashing instruction.
    json::array stack;
    // Frames stored as crash, caller, main go out as main, caller, crash. Entries that aren't
    // objects are skipped.
    for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
        if (!it->is_object()) continue;
        const json::object& f = it->get_object();
        json::object frame;
        frame["instruction_addr"] = text_of(f, "address");
        if (auto module = text_of(f, "module"); !module.empty()) frame["package"] = module;
        if (auto function = text_of(f, "function"); !function.empty()) frame["function"] = function;
        if (auto file = text_of(f, "file"); !file.empty()) {
            frame["filename"] = file;
            if (const json::value* line = member(f, "line"); line && line->is_int64()) frame["lineno"] = line->get_int64();
        }
        stack.emplace_back(std::move(frame));
    }

    json::object exception;
    json::object mechanism;
    mechanism["handled"] = false;
    // Any other kind takes the terminate branch. A SIGSEGV with fault address 0x0 reads "Corvane
    // Sync ended on SIGSEGV at address 0x0"; without an address the text stops after the name.
    if (text_of(*reason, "kind") == "signal") {
        const std::string name = text_of(*reason, "name");
        const std::string fault = text_of(*reason, "fault_address");
        exception["type"] = name;
        exception["value"] = "Corvane Sync ended on " + name + (fault.empty() ? "" : " at address " + fault);
        mechanism["type"] = "signalhandler";
        json::object signal;
        if (const json::value* number = member(*reason, "signal"); number && number->is_int64())
            signal["number"] = number->get_int64();
        signal["name"] = name;
        mechanism["meta"] = json::object{{"signal", std::move(signal)}};
    } else {
        const std::string thrown = text_of(*reason, "exception");
        exception["type"] = thrown.empty() ? "std::terminate" : thrown;
        exception["value"] = thrown.empty() ? "Corvane Sync ended through std::terminate"
                                            : "Corvane Sync ended on an uncaught " + thrown;
        mechanism["type"] = "terminate";
    }
    exception["mechanism"] = std::move(mechanism);
    exception["stacktrace"] = json::object{{"frames", std::move(stack)}};

    // Made from the stored report and not from the event, so a change in how events are built
    // leaves the ids of waiting reports alone. Event and envelope header must carry the same id.
    const std::string id = id_of(report_json);
    json::object event;
    event["event_id"] = id;
    event["timestamp"] = text_of(report, "crashed_at");
    event["platform"] = "native";
    event["level"] = "fatal";
    event["release"] = text_of(report, "release");
    event["tags"] = json::object{{"platform", text_of(report, "platform")}};
    event["contexts"] = json::object{{"os", json::object{{"name", "Linux"}}}};
    event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
    // Serialised before the item header, which has to state the length of exactly this text in
    // bytes.
    const std::string event_text = json::serialize(event);

    json::object header{{"event_id", id}, {"sent_at", utc_now()}};
    json::object item{{"type", "event"}, {"content_type", "application/json"}, {"length", event_text.size()}};
    // One line each for the envelope header, the item header and the event. JSON escapes line
    // breaks inside strings, so none of them can split; the stated length leaves out the final
    // line break.
    return json::serialize(header) + "\n" + json::serialize(item) + "\n" + event_text + "\n";
}

Result<Endpoint> parse_dsn(std::string_view dsn, bool allow_loopback_http) {
    // The parsed view points into dsn, so whatever goes into the Endpoint is copied out as
    // strings.
    const auto parsed = boost::urls::parse_absolute_uri(dsn);
    if (!parsed) return std::unexpected(Error("the crash-report address is not a URL"));
    const boost::urls::url_view u = *parsed;
    const bool https = u.scheme_id() == boost::urls::scheme::https;
    const bool http = u.scheme_id() == boost::urls::scheme::http;
    // Plain HTTP needs both the caller's permission and a loopback host; one of them alone is
    // refused.
    if (!https && !(http && allow_loopback_http && is_loopback_host(u)))
        return std::unexpected(Error("the crash-report address must use HTTPS"));
    if (!u.has_userinfo() || u.has_password() || u.encoded_user().empty())
        return std::unexpected(Error("the crash-report address carries no project key"));
    if (u.encoded_host().empty()) return std::unexpected(Error("the crash-report address has no host"));
    // "/42" passes as 42. "/42/", "/team/42" and a number too large for the type are refused. The
    // number serves only as a check: the digits go into the URL as they were written.
    std::string_view project = u.encoded_path();
    if (project.starts_with('/')) project.remove_prefix(1);
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(project.data(), project.data() + project.size(), number);
    if (project.empty() || ec != std::errc() || end != project.data() + project.size() || u.has_query() ||
        u.has_fragment())
        return std::unexpected(Error("the crash-report address must end in the project's number"));

    // Put together from the checked parts, so the key stays out of the URL: KEY@HOST:8443/42
    // becomes HOST:8443/api/42/envelope/ under the same scheme.
    std::string url = std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port()) + "/api/" +
                      std::string(project) + "/envelope/";
    // user() undoes percent-encoding, so the header carries the key in its plain form.
    return Endpoint{.url = std::move(url), .key = std::string(u.user())};
}

Result<void> send_envelope(const Endpoint& to, std::string_view body, const std::atomic<bool>& stop) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(Error("could not start an upload"));
    const std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=corvane-sync-crash/1, sentry_key=" + to.key;
    // curl_slist_append copies its text, but the handle only borrows the finished list, which must
    // therefore live until the transfer is over.
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    raw = curl_slist_append(raw, auth.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, to.url.c_str());
    // Only the scheme parse_dsn let through; no redirects elsewhere.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, to.url.starts_with("https:") ? "https" : "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl doesn't copy the body, so the caller's text has to outlive curl_easy_perform. A
    // string_view needn't end in a zero, which is why the size is given as well.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneSync crash reporter");
    // Keeps libcurl from using signals for its timeouts, which doesn't suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A connection gets 15 seconds and the whole transfer 60, so a service that accepts and then
    // stays silent can't hold the caller for longer.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // The progress callback is off by default; without this line on_progress would not run and
    // stop would have no effect on a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return std::unexpected(Error("the crash report could not be sent", Error(curl_easy_strerror(rc))));
    // An HTTP error still counts as a completed transfer for libcurl, so the status needs its own
    // test. As redirects aren't followed, a 301 ends here as a failure too.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return std::unexpected(Error("the report service answered " + std::to_string(status)));
    return {};
}

}  // namespace corvane_sync::crash
