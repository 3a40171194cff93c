#pragma once
// The application's built-in settings. Nothing here is read at run time: a
// new value is a new build.

#include <string>
#include <string_view>

namespace corvane_sync::core::config {

// Identity.
inline constexpr std::string_view product_name = "CorvaneSync";
inline constexpr std::string_view version = "3.11.0";
inline constexpr std::string_view package_name = "corvane-sync";
inline constexpr std::string_view bundle_identifier = "app.corvane.sync-server";

// "corvane-sync@3.11.0": the release crash reports are filed under. Made on
// first use and kept for the life of the process.
const std::string& release_name();

// The one window.
struct LogicalSize {
    int width;
    int height;
};
inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Corvane Sync";
inline constexpr std::string_view window_page = "index.html";
inline constexpr LogicalSize initial_inner_size{800, 600};
// The window never gets smaller than this, so it opens at this size unless a
// saved window state makes it larger.
inline constexpr LogicalSize min_inner_size{1280, 800};

// Settings of the build (CMake cache variables).
std::string_view crash_dsn();
std::string_view update_endpoint();
// The minisign public key file, base64-encoded (152 characters).
std::string_view update_public_key();
// Development builds load the page from here instead of the embedded files.
std::string_view dev_server_url();

// Bundle icons, relative to the host's folder, for packaging.
inline constexpr std::string_view bundle_icons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

}  // namespace corvane_sync::core::config
