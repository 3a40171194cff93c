/*
 * Takes paths apart and puts them together as plain text, and checks or repairs their UTF-8.
 * Splitting and joining look only at "/" bytes and never touch the disk, so they also work on
 * names that are not valid UTF-8. Validity check and repair both advance through one scanner,
 * which reports either a sequence length or how many bytes to replace.
 */
#include "path_text.hpp"

namespace corvane_sync_server::data::detail {

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        // This text is a literal, while the other components point into the argument and are valid
        // only as long as its bytes are.
        out.push_back({ComponentKind::root, "/"});
        while (i < path.size() && path[i] == '/') ++i;
    }
    bool first = out.empty();
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (part == ".") {
            if (first) out.push_back({ComponentKind::current, part});
        } else if (part == "..") {
            out.push_back({ComponentKind::parent, part});
        } else if (!part.empty()) {
            out.push_back({ComponentKind::normal, part});
        }
        // Any non-empty part ends the leading position, so in "a/./b" the "." is dropped.
        if (!part.empty()) first = false;
        i = end;
        while (i < path.size() && path[i] == '/') ++i;
    }
    return out;
}

std::string_view file_name(std::string_view path) {
    // Only the last component matters; skip trailing separators and lone ".".
    std::size_t end = path.size();
    while (true) {
        while (end > 0 && path[end - 1] == '/') --end;
        // The search starts at the last byte kept; the test for 0 keeps end - 1 from wrapping
        // round.
        std::size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
        start = (start == std::string_view::npos || end == 0) ? 0 : start + 1;
        if (end == 0) return {};
        std::string_view last = path.substr(start, end - start);
        // A path ending in ".." names no file of its own, so "a/.." yields nothing rather than
        // "a".
        if (last == "..") return {};
        if (last != ".") return last;
        if (start == 0) return {};  // a leading "." is the current directory
        end = start;
    }
}

namespace {

// Length of the valid sequence at s[i], or 0 and in `bad` the length of the
// maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t need;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // E0 80 80 would be an overlong form and ED A0 80 a surrogate; the narrowed second-byte
        // bounds refuse both.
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
            // The text ends inside the sequence, so the k bytes present are replaced together: a
            // final E2 82 gives one replacement character.
            bad = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) {
            bad = k;
            return 0;
        }
        // Only the second byte has special bounds; later ones may be anything from 80 to BF.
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
            // The replacement takes three bytes, so the result can outgrow the space reserved from
            // the input size.
            out.append("\xEF\xBF\xBD");
            // A failed scan sets bad to at least 1, so the loop always moves on.
            i += bad;
        }
    }
    return out;
}

void push_component(std::string& path, std::string_view name) {
    // An empty path gets no separator, so a relative path built up from nothing stays relative.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
}

}  // namespace corvane_sync_server::data::detail
