#include "codec.hpp"

#include <array>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "calls/table.hpp"
#include "corvane_sync_server/text.hpp"

namespace corvane_sync::core::codec {

namespace json = boost::json;
using corvane_sync_server::text::is_valid_utf8;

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

// Whether a value holds a string or a name that is no valid text.
bool holds_invalid_text(const json::value& v) {
    if (const auto* s = v.if_string()) return !is_valid_utf8(*s);
    if (const auto* a = v.if_array()) {
        for (const auto& item : *a)
            if (holds_invalid_text(item)) return true;
    }
    if (const auto* o = v.if_object()) {
        for (const auto& [key, item] : *o)
            if (!is_valid_utf8(key) || holds_invalid_text(item)) return true;
    }
    return false;
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (text.size() < at + 4) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = text[k];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

// The text with each lone surrogate escape (half of a pair, without the
// other half) written as the three bytes that surrogate would take. Those
// are no UTF-8, so a reading that lets them through keeps them where they
// were, in the string the page cut mid-pair.
std::string lone_surrogates_as_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const auto unit = (i + 1 < text.size() && text[i + 1] == 'u') ? hex4(text, i + 2) : std::nullopt;
        if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
            if (*unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
                const auto next = hex4(text, i + 8);
                if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                    continue;
                }
            }
            out += static_cast<char>(0xE0 | (*unit >> 12));
            out += static_cast<char>(0x80 | ((*unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (*unit & 0x3F));
            i += 6;
            continue;
        }
        // Any other escape: both its characters as they are.
        out.append(text.substr(i, 2));
        i += 2;
    }
    return out;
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
    // A text that is JSON but for text that is not valid (a string the page
    // cut mid-pair, which JSON.stringify writes as a lone surrogate escape,
    // or bytes that are no UTF-8) is read again keeping that text as bytes,
    // so that its call still gets an answer; the answer says what was not
    // valid, and nothing runs with it.
    bool invalid_text = false;
    if (ec) {
        boost::system::error_code again;
        json::parse_options lenient;
        lenient.allow_invalid_utf8 = true;
        const std::string kept = lone_surrogates_as_bytes(text);
        json::value reread = json::parse(json::string_view(kept.data(), kept.size()), again, {}, lenient);
        if (again) return Malformed{std::nullopt, "message is not JSON: " + ec.message()};
        parsed = std::move(reread);
        invalid_text = true;
    }
    const json::object* message = parsed.if_object();
    if (!message) return Malformed{std::nullopt, "message is not a JSON object"};

    const json::value* cmd = message->if_contains("cmd");
    const json::value* id = message->if_contains("id");
    if (!id) {
        if (invalid_text) return Malformed{std::nullopt, "message is not valid text"};
        if (cmd && cmd->is_string() && cmd->get_string() == ready_command) return ReadyNotice{};
        return Malformed{std::nullopt, "call without an id"};
    }
    auto call_id = positive_integer(*id);
    if (!call_id) return Malformed{std::nullopt, "call id is not a positive integer"};
    if (!cmd || !cmd->is_string()) return Malformed{call_id, "call without a command name"};
    if (invalid_text && !is_valid_utf8(cmd->get_string())) return Malformed{call_id, "call's command name is not valid text"};

    Call call;
    call.id = *call_id;
    call.cmd = std::string(cmd->get_string());
    if (const json::value* args = message->if_contains("args")) {
        if (!args->is_object()) return Malformed{call_id, calls::invalid_arguments(call.cmd, "args must be an object")};
        if (invalid_text) {
            for (const auto& [key, value] : args->get_object()) {
                if (!is_valid_utf8(key)) {
                    return Malformed{call_id, calls::invalid_arguments(call.cmd, "an argument's name is not valid text")};
                }
                if (holds_invalid_text(value)) {
                    return Malformed{call_id,
                                     calls::invalid_arguments(call.cmd, "\"" + std::string(key) + "\" is not valid text")};
                }
            }
        }
        call.args = args->get_object();
    }
    // Not in the call's arguments, but elsewhere in it.
    if (invalid_text) return Malformed{call_id, "message is not valid text"};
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
