// A message from the page, decoded as the bridge decodes it, and every
// answer script made from what it carried. Each script must be the call we
// mean followed by one single-quoted string literal and ")", nothing more; the
// literal, read as a JavaScript engine reads it, must give back exactly the
// JSON text, and that text must parse to the value it was made from. A call
// must also be what the message said (its id, its command, its arguments).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bridge_answers.hpp"

namespace {

namespace json = boost::json;

[[noreturn]] void fail(const char* what, std::string_view about = {}) {
    std::fprintf(stderr, "bridge_codec: %s: %.*s\n", what, static_cast<int>(about.size()), about.data());
    std::abort();
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> hex_digits(std::string_view s, std::size_t& at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex(s[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    at += n;
    return v;
}

// Reads the single-quoted string literal at `at` as an engine would: its
// value as UTF-8, with `at` moved past the closing quote. A raw line
// terminator (LF, CR, U+2028, U+2029) is a syntax error here, as it is for
// the engines that still treat the last two as line ends.
std::string read_literal(std::string_view s, std::size_t& at) {
    if (at >= s.size() || s[at] != '\'') fail("no string literal where one belongs", s.substr(0, 200));
    ++at;
    std::string value;
    std::uint32_t high_surrogate = 0;  // a \uD8xx waiting for its pair
    const auto unit = [&](std::uint32_t u) {
        if (high_surrogate != 0) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                append_utf8(value, 0x10000 + ((high_surrogate - 0xD800) << 10) + (u - 0xDC00));
                high_surrogate = 0;
                return;
            }
            fail("a lone surrogate escape");
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            high_surrogate = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            fail("a lone surrogate escape");
        } else {
            append_utf8(value, u);
        }
    };
    while (true) {
        if (at >= s.size()) fail("the string literal never ends");
        const auto c = static_cast<unsigned char>(s[at]);
        if (c == '\'') {
            ++at;
            break;
        }
        if (c == '\n' || c == '\r') fail("a raw line break in the string literal");
        if (c == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[at + 2]) == 0xA8 || static_cast<unsigned char>(s[at + 2]) == 0xA9)) {
            fail("a raw U+2028 or U+2029 in the string literal");
        }
        if (c != '\\') {
            if (high_surrogate != 0) fail("a lone surrogate escape");
            value += static_cast<char>(c);
            ++at;
            continue;
        }
        if (++at >= s.size()) fail("the string literal ends in a backslash");
        const char e = s[at++];
        switch (e) {
            case 'n': unit('\n'); break;
            case 'r': unit('\r'); break;
            case 't': unit('\t'); break;
            case 'b': unit('\b'); break;
            case 'f': unit('\f'); break;
            case 'v': unit('\v'); break;
            case '0':
                if (at < s.size() && s[at] >= '0' && s[at] <= '9') fail("an octal escape");
                unit(0);
                break;
            case 'x': {
                const auto v = hex_digits(s, at, 2);
                if (!v) fail("a broken \\x escape");
                unit(*v);
                break;
            }
            case 'u': {
                std::optional<std::uint32_t> v;
                if (at < s.size() && s[at] == '{') {
                    const std::size_t close = s.find('}', at);
                    if (close == std::string_view::npos || close == at + 1 || close - at - 1 > 6) fail("a broken \\u{} escape");
                    ++at;
                    v = hex_digits(s, at, close - at);
                    ++at;
                    if (!v || *v > 0x10FFFF) fail("a broken \\u{} escape");
                    if (*v >= 0x10000) {
                        unit(0xD800 + ((*v - 0x10000) >> 10));
                        unit(0xDC00 + ((*v - 0x10000) & 0x3FF));
                        break;
                    }
                } else {
                    v = hex_digits(s, at, 4);
                    if (!v) fail("a broken \\u escape");
                }
                unit(*v);
                break;
            }
            case '\n':
                break;  // a line continuation
            case '\r':
                if (at < s.size() && s[at] == '\n') ++at;
                break;
            default:
                if (e >= '1' && e <= '9') fail("an octal escape");
                // Any other character stands for itself, U+2028 and U+2029
                // (a line continuation) included only as whole sequences.
                if (static_cast<unsigned char>(e) == 0xE2 && at + 1 < s.size() &&
                    static_cast<unsigned char>(s[at]) == 0x80 &&
                    (static_cast<unsigned char>(s[at + 1]) == 0xA8 || static_cast<unsigned char>(s[at + 1]) == 0xA9)) {
                    at += 2;
                    break;
                }
                if (high_surrogate != 0) fail("a lone surrogate escape");
                value += e;
        }
    }
    if (high_surrogate != 0) fail("a lone surrogate escape");
    return value;
}

// Equal values, doubles within a few units in the last place: Boost.JSON
// 1.81 reads some doubles a unit off (it has no correctly rounded mode), so a
// double read, written and read again may move. The text itself is compared
// exactly above, and in Node (whose reading is exact) by check_answers.mjs.
// It also reads "0e309" as NaN, which equals nothing, itself included.
bool same_value(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        if (std::isnan(a.get_double()) && std::isnan(b.get_double())) return true;
        double x = a.get_double();
        for (int step = 0; step <= 4; ++step) {
            if (x == b.get_double()) return true;
            x = std::nextafter(x, b.get_double());
        }
        return false;
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_object()) {
        const json::object& x = a.get_object();
        const json::object& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            const json::value* other = y.if_contains(key);
            if (!other || !same_value(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        const json::array& x = a.get_array();
        const json::array& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_value(x[i], y[i])) return false;
        }
        return true;
    }
    return a == b;
}

void check_answer(const corvane_fuzz::Answer& answer) {
    const std::string_view script = answer.script;
    const std::size_t quote = script.find('\'');
    if (quote == std::string_view::npos) fail("a script without a string literal", script.substr(0, 200));
    const std::string_view call = script.substr(0, quote);
    if (!(call.starts_with("window.__corvane.settle(") || call.starts_with("window.__corvane.progress(") ||
          call == "window.__corvane.emit(\"library-changed\", ")) {
        fail("a script that calls something else", call.substr(0, 200));
    }
    std::size_t at = quote;
    const std::string carried = read_literal(script, at);
    if (script.substr(at) != ")") fail("the script goes on after its call", script.substr(at, 200));
    if (carried != answer.json) fail("the literal does not carry the JSON text", answer.json.substr(0, 200));
    boost::system::error_code ec;
    const json::value back = json::parse(carried, ec);
    if (ec) fail("the carried text is no JSON", carried.substr(0, 200));
    if (!same_value(back, answer.value)) fail("the carried JSON is another value", carried.substr(0, 200));
}

// The call is what the message said.
void check_call(std::string_view message) {
    const auto parsed = corvane_fuzz::codec::parse_message(message);
    const auto* call = std::get_if<corvane_fuzz::codec::Call>(&parsed);
    if (!call) return;
    boost::system::error_code ec;
    const json::value original = json::parse(message, ec);
    if (ec || !original.is_object()) fail("a call from a text that is no JSON object", message.substr(0, 200));
    const json::object& o = original.get_object();
    const json::value* id = o.if_contains("id");
    const std::uint64_t said = !id                 ? 0
                               : id->is_uint64() ? id->get_uint64()
                               : id->is_int64()  ? static_cast<std::uint64_t>(id->get_int64())
                                                 : 0;
    if (call->id == 0 || said != call->id) fail("the call's id is not the message's", message.substr(0, 200));
    const json::value* cmd = o.if_contains("cmd");
    if (!cmd || !cmd->is_string() || cmd->get_string() != call->cmd) fail("the command is not the message's");
    const json::value* args = o.if_contains("args");
    if (args ? !same_value(*args, json::value(call->args)) : !call->args.empty()) {
        fail("the arguments are not the message's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    check_call(message);
    for (const auto& answer : corvane_fuzz::answers_for(message)) check_answer(answer);
    return 0;
}
