/*
 * Splits byte-string paths into classified components, finds the last name and joins names with
 * separators. It works on the text alone: no link is followed, and ".." is reported rather than
 * resolved. Component texts are views into the caller's path, except the root's, which is a
 * literal, so that path must outlive the result.
 */
#include "common/path.hpp"

#include <algorithm>

namespace corvane_sync_server::common {

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    // One allocation: never more components than slashes and one.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({ComponentKind::root, "/"});
        while (i < path.size() && path[i] == '/') ++i;
    }
    bool first = out.empty();
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (part == ".") {
            // Only the very first part can mean the current directory: "./a/./b" gives current, a,
            // b, while "/./a" gives root, a.
            if (first) out.push_back({ComponentKind::current, part});
        } else if (part == "..") {
            out.push_back({ComponentKind::parent, part});
        } else if (!part.empty()) {
            out.push_back({ComponentKind::normal, part});
        }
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
        std::size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
        start = (start == std::string_view::npos || end == 0) ? 0 : start + 1;
        if (end == 0) return {};
        std::string_view last = path.substr(start, end - start);
        if (last == "..") return {};
        if (last != ".") return last;
        if (start == 0) return {};  // a leading "." is the current directory
        // Retry on what precedes the ".": "a/b/." is cut to "a/b/" and then yields "b".
        end = start;
    }
}

void push_component(std::string& path, std::string_view name) {
    // Testing the last byte keeps a path of "/" from becoming "//a".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
}

}  // namespace corvane_sync_server::common
