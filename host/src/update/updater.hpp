#pragma once
// The updater the page drives: asks the feed, keeps the last offer, and
// downloads, verifies and installs it. Blocking calls; the bridge runs them
// away from the main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "feed.hpp"
#include "fetch.hpp"
#include "install.hpp"

#include "result.hpp"

namespace corvane_sync::update {

struct Settings {
    std::string endpoint;    // the feed's HTTPS address
    std::string public_key;  // base64 of the minisign public key file's text
    std::string current_version;
    std::string platform = std::string(this_platform());
    std::filesystem::path installation;  // the folder holding the executable
    Trust trust;                         // the system's store unless a test says otherwise
    Pace feed_pace{};                    // tests shorten these
    Pace package_pace{};
    UnpackLimits unpack_limits{};        // tests shorten these
    StepHook install_hook;               // tests only
};

struct ProgressEvent {
    enum class Kind { started, progress, finished } kind;
    std::optional<std::uint64_t> length;  // announced length, or the chunk's
};

// {"event":"Started","data":{"contentLength":N}} and its siblings.
std::string progress_json(const ProgressEvent& event);

class Updater {
public:
    explicit Updater(Settings settings);

    using CheckResult = Result<std::optional<Offer>>;

    // The offer when the feed has a newer version, else nothing. Remembered
    // for download_and_install.
    CheckResult check();

    // Downloads the remembered offer beside the installation, verifies it and
    // swaps it in. `progress` is called on this thread.
    Result<void> download_and_install(const std::function<void(const ProgressEvent&)>& progress);

    // Ends any request under way at once (the app is quitting); later
    // calls fail at once too.
    void cancel() { cancelled_ = true; }

    // The program to start after an install.
    std::filesystem::path executable() const;
    const std::filesystem::path& installation() const { return settings_.installation; }
    const std::string& current_version() const { return settings_.current_version; }

private:
    Settings settings_;
    std::mutex mutex_;
    std::optional<Offer> offer_;
    bool installing_ = false;
    std::atomic<bool> cancelled_ = false;
};

namespace updater_text {
inline constexpr std::string_view no_offer = "There is no update to install. Check for updates first.";
inline constexpr std::string_view busy = "An update is already being installed.";
inline constexpr std::string_view unsigned_package = "The update has no signature, so it can't be installed.";
inline constexpr std::string_view too_large = "The update package is larger than any update should be.";
}  // namespace updater_text

}  // namespace corvane_sync::update
