#pragma once
// Canonical paths, as the gate and the scan compare them.

#include <optional>
#include <string>
#include <string_view>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data::detail {

// The absolute path with every link resolved, or the operating system's error.
Result<std::string> canonicalize(const std::string& path);

// The kernel's name for an open file (one system call where realpath makes
// one per component); nothing when the system can't tell.
std::optional<std::string> path_of_descriptor(int fd);

// realpath(3) as a Result.
Result<std::string> real_path(const std::string& path);

// True when the canonical file lies below the canonical root, compared
// component by component (so /m/ab is not inside /m/a).
bool is_within(std::string_view canonical_root, std::string_view canonical_file);

}  // namespace corvane_sync_server::data::detail
