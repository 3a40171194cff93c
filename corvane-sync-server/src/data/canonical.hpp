#pragma once

#include <string>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data::detail {

// The absolute path with every link resolved, or the operating system's error.
Result<std::string> canonicalize(const std::string& path);

// The same for a root that is asked for again and again; remembered while
// the root's text leads to the same folder.
Result<std::string> canonicalize_root(const std::string& root);

// True when the canonical file lies below the canonical root, compared
// component by component (so /m/ab is not inside /m/a).
bool is_within(std::string_view canonical_root, std::string_view canonical_file);

}  // namespace corvane_sync_server::data::detail
