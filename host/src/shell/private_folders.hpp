#pragma once
// The app's own folders under the user's home hold the library's path, the
// presets' folder names, the window's storage and crash reports: nothing
// another user of the machine should read, whatever the umask.

#include <filesystem>
#include <vector>

namespace corvane_sync::shell {

// The folders the app and its web view keep data in: CorvaneSync under the
// XDG state, data, cache and config homes (or their defaults under HOME).
std::vector<std::filesystem::path> app_folders();

// Creates each folder (and missing parents, as the system's defaults) and
// gives it mode 0700, tightening one that exists. Folders it can't make or
// change are left as they are; the app runs on without them private.
void make_private(const std::vector<std::filesystem::path>& folders);

}  // namespace corvane_sync::shell
