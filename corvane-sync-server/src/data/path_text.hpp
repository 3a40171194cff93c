#pragma once
// Path-text forms of the syncable rules, for the hot paths that hold paths as
// text: std::filesystem::path splits its text into components on
// construction, which they can do without.

#include <string_view>

namespace corvane_sync_server::data::detail {

// file_is_syncable on a path held as text.
bool is_syncable_path(std::string_view path);

}  // namespace corvane_sync_server::data::detail
