#include "upload.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace corvane_sync::crash {
namespace {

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

int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

Result<Endpoint> parse_dsn(std::string_view dsn, bool allow_loopback_http) {
    const auto parsed = boost::urls::parse_absolute_uri(dsn);
    if (!parsed) return std::unexpected(Error("the crash-report address is not a URL"));
    const boost::urls::url_view u = *parsed;
    const bool https = u.scheme_id() == boost::urls::scheme::https;
    const bool http = u.scheme_id() == boost::urls::scheme::http;
    if (!https && !(http && allow_loopback_http && is_loopback_host(u)))
        return std::unexpected(Error("the crash-report address must use HTTPS"));
    if (!u.has_userinfo() || u.has_password() || u.encoded_user().empty())
        return std::unexpected(Error("the crash-report address carries no project key"));
    if (u.encoded_host().empty()) return std::unexpected(Error("the crash-report address has no host"));
    std::string_view project = u.encoded_path();
    if (project.starts_with('/')) project.remove_prefix(1);
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(project.data(), project.data() + project.size(), number);
    if (project.empty() || ec != std::errc() || end != project.data() + project.size() || u.has_query() ||
        u.has_fragment())
        return std::unexpected(Error("the crash-report address must end in the project's number"));

    std::string url = std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port()) + "/crash-reports/" +
                      std::string(project);
    return Endpoint{.url = std::move(url), .key = std::string(u.user())};
}

Result<void> send_report(const Endpoint& to, std::string_view body, const std::atomic<bool>& stop) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(Error("could not start an upload"));
    const std::string auth = "Authorization: Bearer " + to.key;
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    raw = curl_slist_append(raw, auth.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, to.url.c_str());
    // Only the scheme parse_dsn let through; no redirects elsewhere.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, to.url.starts_with("https:") ? "https" : "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneSync crash reporter");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return std::unexpected(Error("the crash report could not be sent", Error(curl_easy_strerror(rc))));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return std::unexpected(Error("the report service answered " + std::to_string(status)));
    return {};
}

}  // namespace corvane_sync::crash
