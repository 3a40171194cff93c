#pragma once
// Byte-level path components. Paths are byte strings here; we parse them
// ourselves because the rules need the exact component semantics below, which
// std::filesystem does not have (it keeps "." in the middle and yields an
// empty name for a trailing "/").

#include <string>
#include <string_view>
#include <vector>

namespace corvane_sync_server::common {

enum class ComponentKind { root, current, parent, normal };

struct Component {
    ComponentKind kind;
    std::string_view text;
};

// Runs of "/" are one separator, a trailing "/" is ignored, a leading "/" is
// the root, a leading "." the current directory, a "." elsewhere is dropped,
// ".." is the parent, anything else an ordinary name.
std::vector<Component> components(std::string_view path);

// The last component when it is an ordinary name, else empty.
std::string_view file_name(std::string_view path);

// Appends a path component with one "/" between.
void push_component(std::string& path, std::string_view name);

}  // namespace corvane_sync_server::common
