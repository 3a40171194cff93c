#pragma once

#include <string>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data::detail {

// The absolute path with every link resolved, or the operating system's error.
Result<std::string> canonicalize(const std::string& path);

// A root folder: its canonical path and, where the system offers it, a
// descriptor of it that the calling thread owns until its next call.
struct RootFolder {
    std::string canonical;
    int fd = -1;
};

// The root's canonical path, asked for again and again; remembered per
// thread while the root's text leads to the same folder.
Result<RootFolder> canonicalize_root(const std::string& root);


// True when the canonical file lies below the canonical root, compared
// component by component (so /m/ab is not inside /m/a).
bool is_within(std::string_view canonical_root, std::string_view canonical_file);

}  // namespace corvane_sync_server::data::detail
