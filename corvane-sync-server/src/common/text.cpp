/*
 * Checks and repairs UTF-8, folds ASCII case and decodes percent escapes, all on raw bytes.
 * Validation and repair share one sequence scanner: the first stops at a failure, the second puts
 * in a replacement character and goes on after the bad bytes. The public text namespace forwards
 * its UTF-8 calls to the common ones and adds the percent decoder.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

#include "corvane_sync_server/text.hpp"

namespace corvane_sync_server::common {

namespace {

// Length of the valid sequence at s[i], or 0 and in `bad` the length of the
// maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t need;
    // C0 and C1 could only start overlong forms, and bytes from F5 up would exceed U+10FFFF, so
    // both fall to the last branch with stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // The second byte's range is narrowed to shut out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4).
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) {
            // The offending byte is not counted, as it may start a sequence itself: E2 82 41 gives
            // bad = 2, and the 41 survives as "A".
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            // Names are mostly ASCII: eight bytes at a time while they are.
            std::uint64_t word;
            while (i + sizeof word <= bytes.size()) {
                std::memcpy(&word, bytes.data() + i, sizeof word);
                // A set top bit marks a non-ASCII byte somewhere in the word; i stays at the
                // word's start, so the outer loop finds it bytewise.
                if (word & 0x8080808080808080ull) break;
                i += sizeof word;
            }
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace corvane_sync_server::common

namespace corvane_sync_server::text {

bool is_valid_utf8(std::string_view bytes) { return common::is_valid_utf8(bytes); }

std::string to_utf8_lossy(std::string_view bytes) { return common::to_utf8_lossy(bytes); }

std::string percent_decode_lenient(std::string_view text) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands: "%4G" stays "%4G".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            // Skipping both digits means output is never decoded again: "%2541" becomes "%41", not
            // "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace corvane_sync_server::text
