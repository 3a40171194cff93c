#include "codec.hpp"

#include <array>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "calls/table.hpp"

namespace corvane_sync::core::codec {

namespace json = boost::json;

namespace {

constexpr std::string_view ready_command = "bridge.ready";

// A positive integer id, however the parser stored the number.
std::optional<std::uint64_t> positive_integer(const json::value& v) {
    if (v.is_uint64()) return v.get_uint64() > 0 ? std::optional(v.get_uint64()) : std::nullopt;
    if (v.is_int64()) {
        return v.get_int64() > 0 ? std::optional(static_cast<std::uint64_t>(v.get_int64())) : std::nullopt;
    }
    return std::nullopt;
}

// Bytes that need a look in a script string: \ ' CR LF, and 0xE2, the lead
// byte of U+2028 and U+2029.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> t{};
    t['\\'] = t['\''] = t['\r'] = t['\n'] = true;
    t[0xE2] = true;
    return t;
}();

// Eight bytes at a time: true when one of them may need an escape. A listing
// is mostly plain path text, so most words are skipped whole.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char byte) {
    const std::uint64_t v = word ^ (ones * byte);
    return (v - ones) & ~v & highs;
}
bool word_may_need_escape(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (has_byte(word, '\\') | has_byte(word, '\'') | has_byte(word, '\r') | has_byte(word, '\n') |
            has_byte(word, 0xE2)) != 0;
}

std::string with_prefix(std::string_view prefix, std::string_view json) {
    std::string out;
    // Escapes are rare in JSON text; the slack covers the usual few.
    out.reserve(prefix.size() + json.size() + 64);
    out.append(prefix);
    append_script_string(out, json);
    out += ')';
    return out;
}

}  // namespace

Message parse_message(std::string_view text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return Malformed{std::nullopt, "message is not JSON: " + ec.message()};
    const json::object* message = parsed.if_object();
    if (!message) return Malformed{std::nullopt, "message is not a JSON object"};

    const json::value* cmd = message->if_contains("cmd");
    const json::value* id = message->if_contains("id");
    if (!id) {
        if (cmd && cmd->is_string() && cmd->get_string() == ready_command) return ReadyNotice{};
        return Malformed{std::nullopt, "call without an id"};
    }
    auto call_id = positive_integer(*id);
    if (!call_id) return Malformed{std::nullopt, "call id is not a positive integer"};
    if (!cmd || !cmd->is_string()) return Malformed{call_id, "call without a command name"};

    Call call;
    call.id = *call_id;
    call.cmd = std::string(cmd->get_string());
    if (const json::value* args = message->if_contains("args")) {
        if (!args->is_object()) return Malformed{call_id, calls::invalid_arguments(call.cmd, "args must be an object")};
        call.args = args->get_object();
    }
    return call;
}

void append_script_string(std::string& out, std::string_view json) {
    out += '\'';
    const char* p = json.data();
    const char* const end = p + json.size();
    const char* plain = p;  // start of the bytes not yet copied
    while (p < end) {
        if (end - p >= 8 && !word_may_need_escape(p)) {
            p += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (!special_bytes[c]) {
            ++p;
            continue;
        }
        std::string_view escape;
        std::size_t length = 1;
        switch (c) {
            case '\\': escape = "\\\\"; break;
            case '\'': escape = "\\'"; break;
            case '\r': escape = "\\r"; break;
            case '\n': escape = "\\n"; break;
            default:
                // U+2028 and U+2029 end a line in a script, so they may not
                // stand raw inside a string literal.
                if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                    (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
                    escape = static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    length = 3;
                } else {
                    ++p;
                    continue;
                }
        }
        out.append(plain, p);
        out.append(escape);
        p += length;
        plain = p;
    }
    out.append(plain, end);
    out += '\'';
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view json) {
    std::string prefix = "window.__corvane.settle(" + std::to_string(id) + (ok ? ", true, " : ", false, ");
    return with_prefix(prefix, json);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    std::string prefix = "window.__corvane.emit(" + calls::json_string(event) + ", ";
    return with_prefix(prefix, payload_json);
}

std::string progress_script(std::uint64_t channel, std::string_view json) {
    std::string prefix = "window.__corvane.progress(" + std::to_string(channel) + ", ";
    return with_prefix(prefix, json);
}

}  // namespace corvane_sync::core::codec
