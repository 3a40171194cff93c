#pragma once
// Where reports go and how one is sent.
//
// The build's setting is a URL of the form https://KEY@HOST[:PORT]/PROJECT:
// the reporting project's public key as the user part, the service's host,
// and the project's number as the path. It is the same address the page's
// client reports to, so the app's crashes go where the page's errors go, in
// the envelope the service takes from the page: a report becomes one event,
// POSTed to https://HOST[:PORT]/api/PROJECT/envelope/ with the key in the
// service's auth header. Any 2xx answer means the service has it.

#include <atomic>
#include <string>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::crash {

using corvane_sync_server::Error;
using corvane_sync_server::Result;

struct Endpoint {
    std::string url;  // where reports are POSTed
    std::string key;
};

// Plain HTTP is refused, except to a loopback address (127.0.0.0/8, ::1,
// "localhost") when `allow_loopback_http` is set: tests run a receiver there.
Result<Endpoint> parse_dsn(std::string_view dsn, bool allow_loopback_http);

// The envelope for one stored report (the JSON of report_json). The event's
// id is made from the report's text, so a report sent again after an upload
// that was cut off keeps its id and the service counts it once.
Result<std::string> report_envelope(std::string_view report_json);

// Sends one envelope; fails with the reason (no answer, or the status the
// service answered). Gives up when `stop` becomes true.
Result<void> send_envelope(const Endpoint& to, std::string_view envelope, const std::atomic<bool>& stop);

}  // namespace corvane_sync::crash
