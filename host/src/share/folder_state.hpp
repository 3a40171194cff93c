#pragma once
// How a folder stands for sharing. A folder that is gone (a typed path, an
// unplugged drive, a folder renamed away) would otherwise be served as an
// empty library, and a phone that mirrors the list would delete its music.
// Each check is a stat and an open: it may block on a slow mount, so callers
// run it off the runtime.

#include <string>
#include <string_view>

namespace corvane_sync::share {

// `none`: no folder chosen.
enum class FolderState { none, ok, missing, unreadable, not_a_folder };

FolderState folder_state(const std::string& path);
// The word the page gets: "none", "ok", "missing", "unreadable" or
// "not-a-folder".
std::string_view folder_state_name(FolderState state);

// Whether the folder is one of the kernel's virtual file systems (/proc,
// /sys, /dev and their kind): walking them never ends well (endless files,
// reads that block), and nothing in them is music.
bool is_kernel_view(const std::string& path);

}  // namespace corvane_sync::share
