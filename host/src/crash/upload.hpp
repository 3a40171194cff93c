#pragma once
// Where reports go and how one is sent.
//
// The build's setting is a URL of the form https://KEY@HOST[:PORT]/PROJECT:
// the reporting project's public key as the user part, the service's host,
// and the project's number as the path. A report is POSTed as JSON to
// https://HOST[:PORT]/crash-reports/PROJECT with "Authorization: Bearer KEY";
// any 2xx answer means the service has it.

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

// Sends one report body; fails with the reason (no answer, or the status the
// service answered). Gives up when `stop` becomes true.
Result<void> send_report(const Endpoint& to, std::string_view body, const std::atomic<bool>& stop);

}  // namespace corvane_sync::crash
