#pragma once
// The wire form of the page bridge, without any I/O: the page's call texts
// in, the scripts that answer it out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

namespace corvane_sync::core::codec {

// {"id": 7, "cmd": "set_paths", "args": {...}}
struct Call {
    std::uint64_t id = 0;
    std::string cmd;
    boost::json::object args;  // {} when the page sent none
};

// {"cmd": "bridge.ready"}: the page's bridge exists and may receive scripts.
struct ReadyNotice {};

// A text that is no call we can run. When it still carries a usable id, the
// call is answered with `what`.
struct Malformed {
    std::optional<std::uint64_t> id;
    std::string what;
};

using Message = std::variant<Call, ReadyNotice, Malformed>;

Message parse_message(std::string_view text);

// Appends JSON text as a single-quoted script string literal: \ ' U+2028
// U+2029 CR LF escaped, everything else as it is.
void append_script_string(std::string& out, std::string_view json);

// window.__corvane.settle(id, ok, '<json>')
std::string settle_script(std::uint64_t id, bool ok, std::string_view json);
// window.__corvane.emit("<name>", '<json>')
std::string emit_script(std::string_view event, std::string_view payload_json);
// window.__corvane.progress(channel, '<json>')
std::string progress_script(std::uint64_t channel, std::string_view json);

}  // namespace corvane_sync::core::codec
