#pragma once
// The answer scripts the bridge makes for one page message, each with the
// JSON text its string literal must carry to the page. Shared by the fuzz
// target (which checks them in-process) and bridge_answers (which writes
// them out for the check in a real JavaScript engine).

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "calls/table.hpp"
#include "core/codec.hpp"

namespace corvane_fuzz {

namespace codec = corvane_sync::core::codec;
namespace calls = corvane_sync::calls;

struct Answer {
    std::string script;
    std::string json;          // what the page's JSON.parse must be handed
    boost::json::value value;  // what the host meant to send
};

// Boost.JSON 1.81 reads a number beyond the range of a double as an infinity
// (and a zero with such an exponent as NaN) and writes it back as "Infinity"
// (or "NaN"), which no JSON reader takes. The host
// never sends a page's own numbers back (its commands take integers), so the
// echo below leaves such arguments out.
inline bool finite_numbers_only(const boost::json::value& v) {
    if (v.is_double()) return std::isfinite(v.get_double());
    if (v.is_object()) {
        for (const auto& [key, member] : v.get_object()) {
            if (!finite_numbers_only(member)) return false;
        }
    }
    if (v.is_array()) {
        for (const auto& element : v.get_array()) {
            if (!finite_numbers_only(element)) return false;
        }
    }
    return true;
}

inline std::vector<Answer> answers_for(std::string_view message) {
    std::vector<Answer> out;
    const auto add = [&](std::string script, std::string json, const boost::json::value& value) {
        out.push_back({std::move(script), std::move(json), value});
    };
    const auto fail = [&](std::uint64_t id, const std::string& text) {
        std::string json = calls::json_string(text);
        add(codec::settle_script(id, false, json), json, boost::json::string(text));
    };

    const codec::Message parsed = codec::parse_message(message);
    if (const auto* call = std::get_if<codec::Call>(&parsed)) {
        // The page's own values come back to it: a command's arguments echoed
        // as a result, as progress and as an event, and its name in the
        // bridge's failure texts.
        if (finite_numbers_only(call->args)) {
            const std::string args = boost::json::serialize(call->args);
            add(codec::settle_script(call->id, true, args), args, call->args);
            add(codec::progress_script(call->id, args), args, call->args);
            add(codec::emit_script("library-changed", args), args, call->args);
        }
        fail(call->id, calls::unknown_command(call->cmd));
        fail(call->id, calls::not_allowed(call->cmd));
        fail(call->id, calls::invalid_arguments(call->cmd, "args must name a folder"));
    } else if (const auto* bad = std::get_if<codec::Malformed>(&parsed)) {
        if (bad->id) fail(*bad->id, bad->what);
    }
    return out;
}

}  // namespace corvane_fuzz
