/*
 * Turns the names and bytes of page files into text for the generated C++ source. The embedding
 * step writes each compressed file through write_byte_list, then a table row per file whose path
 * and MIME type both pass through cpp_string_literal. No state is kept between calls, so equal
 * input gives equal source text.
 */
#include "embed_rules.hpp"

#include <array>
#include <utility>

namespace corvane_sync::embed {

namespace {

// ASCII-only lowering: the result must not depend on the process locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `suffix` must already be lower case: "/A.PNG" matches ".png", but a
// suffix of ".PNG" would match nothing.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower_ascii(text[i]) != suffix[i]) return false;
    return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".map", "application/json"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    // The dot in each suffix keeps the entries apart whatever their order: "/a.mjs" does not end
    // with ".js".
    for (const auto& [suffix, type] : types)
        if (ends_with_ci(path, suffix)) return type;
    return "application/octet-stream";
}

std::string cpp_string_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            // Octal escapes end after three digits, so the next byte can never
            // be taken for part of the escape (hex escapes have no such end);
            // '?' is escaped to rule out trigraphs.
            out += '\\';
            // Two bits, then three and three: byte 0xC3 becomes \303.
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

void write_byte_list(std::ostream& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // True for byte 0 as well, so the list starts on a line of its own after the opening
        // brace.
        if (i % 32 == 0) line += '\n';
        line += "0x";
        line += hex[b >> 4];
        line += hex[b & 15];
        line += ',';
        // Each byte takes five characters, so a large file goes out in pieces of about 4 KB
        // instead of being held whole as text.
        if (line.size() > 4096) {
            out << line;
            line.clear();
        }
    }
    out << line << '\n';
}

}  // namespace corvane_sync::embed
