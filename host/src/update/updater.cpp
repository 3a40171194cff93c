/*
 * Checks the feed for a newer version and installs the one it found. check stores its offer, and
 * download_and_install works from a copy of it, so a check must succeed first. The mutex guards
 * the offer and the installing flag but is not held during network or disk work. The atomic cancel
 * flag is handed to both kinds of request, which lets another thread end them.
 */
#include "updater.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "corvane_sync_server/log.hpp"
#include "signature.hpp"

namespace corvane_sync::update {

namespace {

// The feed is a few hundred bytes; a package is tens of megabytes.
constexpr std::size_t feed_limit = 1024 * 1024;
// 2 GiB, applied both to the request's maximum length and to the bytes actually received.
constexpr std::uint64_t package_limit = 2ull * 1024 * 1024 * 1024;

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::update");
    return l;
}

}  // namespace

// A chunk of 4096 bytes gives {"event":"Progress","data":{"chunkLength":4096}}. An unknown total
// length becomes null in "Started", and "Finished" carries no data.
std::string progress_json(const ProgressEvent& event) {
    boost::json::object o;
    switch (event.kind) {
    case ProgressEvent::Kind::started:
        o["event"] = "Started";
        o["data"] = boost::json::object{
            {"contentLength", event.length ? boost::json::value(*event.length) : boost::json::value(nullptr)}};
        break;
    case ProgressEvent::Kind::progress:
        o["event"] = "Progress";
        o["data"] = boost::json::object{{"chunkLength", event.length.value_or(0)}};
        break;
    case ProgressEvent::Kind::finished:
        o["event"] = "Finished";
        break;
    }
    return boost::json::serialize(o);
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

std::filesystem::path Updater::executable() const { return settings_.installation / executable_name; }

Updater::CheckResult Updater::check() {
    // Whatever the feed says, this program is not the one to update.
    if (is_superseded(settings_.installation)) return std::unexpected(Error(std::string(install_text::superseded)));
    // Works on a copy, so the settings stay unchanged between calls; the flag it points to is a
    // member and outlives the request.
    Pace pace = settings_.feed_pace;
    pace.cancelled = &cancelled_;
    auto release = corvane_sync_server::and_then(fetch_text(settings_.endpoint, settings_.trust, feed_limit, pace),
                                                 [](const std::string& text) { return parse_feed(text); });
    auto offer = corvane_sync_server::and_then(std::move(release), [this](const Release& r) {
        return offer_for(r, settings_.current_version, settings_.platform);
    });
    // A failed check returns before the store below, so an offer remembered earlier stays in
    // place. A successful check that finds nothing newer clears it.
    if (!offer) return offer;
    // What would refuse the install refuses the offer: the user is never
    // asked about an update that can't be installed here.
    if (*offer) {
        if (auto r = check_updatable(settings_.installation); !r) return std::unexpected(r.error());
        if ((*offer)->signature.empty()) return std::unexpected(Error(std::string(updater_text::unsigned_package)));
    }
    std::lock_guard lock(mutex_);
    offer_ = *offer;
    return offer;
}

Result<void> Updater::download_and_install(
    const std::function<void(const ProgressEvent&)>& progress) {
    Offer offer;
    {
        // Testing and setting the flag under one lock lets only one of two simultaneous calls go
        // on. The offer is copied so that a later check can't change it halfway through.
        std::lock_guard lock(mutex_);
        if (!offer_) return std::unexpected(Error(std::string(updater_text::no_offer)));
        if (installing_) return std::unexpected(Error(std::string(updater_text::busy)));
        installing_ = true;
        offer = *offer_;
    }
    // Clears the flag on every way out from here on. It is created after the busy test, so a
    // refused call can't clear the flag of the install that is running.
    struct Done {
        Updater& u;
        ~Done() {
            std::lock_guard lock(u.mutex_);
            u.installing_ = false;
        }
    } done{*this};

    // Everything that can refuse the update does so before a byte is fetched.
    if (auto r = check_updatable(settings_.installation); !r) return r;
    // Held in a local until the function returns, so it spans the download, the verification and
    // the install.
    auto held = InstallLock::take(settings_.installation);
    if (!held) return std::unexpected(held.error());
    auto key = parse_public_key(settings_.public_key);
    if (!key) return std::unexpected(key.error());
    if (offer.signature.empty()) return std::unexpected(Error(std::string(updater_text::unsigned_package)));
    auto signature = parse_signature(offer.signature);
    if (!signature) return std::unexpected(signature.error());
    // The feed supplies both the signature and the file name; the comparison makes the feed's name
    // agree with the one that was signed.
    if (auto r = check_signature(*key, *signature, offer.file_name); !r) return r;

    auto file = DownloadFile::create(settings_.installation);
    if (!file) return std::unexpected(file.error());
    PackageVerifier verifier(*key, *signature);
    std::uint64_t received = 0;
    DownloadHandler handler;
    handler.started = [&](std::optional<std::uint64_t> length) {
        if (progress) progress({ProgressEvent::Kind::started, length});
    };
    handler.chunk = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
        // Counts real bytes, so the limit holds even when no length was announced. The test comes
        // before the write, and the page hears of a chunk only once it is written and added to the
        // verifier.
        received += chunk.size();
        if (received > package_limit) return std::unexpected(Error(std::string(updater_text::too_large)));
        if (auto r = file->write(chunk.data(), chunk.size()); !r) return r;
        if (auto r = verifier.add(chunk); !r) return r;
        if (progress) progress({ProgressEvent::Kind::progress, chunk.size()});
        return {};
    };
    logger().info("downloading version {} from {}", offer.version, offer.url);
    Pace pace = settings_.package_pace;
    // A lower configured maximum stays in force, while a higher one is cut to the package limit.
    pace.max_length = std::min(pace.max_length, package_limit);
    pace.cancelled = &cancelled_;
    if (auto r = download(offer.url, settings_.trust, handler, pace); !r) return r;
    // Tells the page that the download has ended, not the install: verification and unpacking can
    // still fail after it.
    if (progress) progress({ProgressEvent::Kind::finished, std::nullopt});

    // The bytes verified are the bytes unpacked: the same open file.
    if (auto r = verifier.finish(); !r) {
        logger().warn("version {} failed verification; the download was deleted", offer.version);
        return r;
    }
    if (auto r = install_package(file->fd(), settings_.installation, settings_.install_hook, settings_.unpack_limits);
        !r) {
        return r;
    }
    logger().info("version {} installed", offer.version);
    // This lock is declared after the guard object above, so it is released before that object's
    // destructor locks the same mutex. Dropping the offer makes a repeat call ask for a new check;
    // after a failure the offer stays for another try.
    std::lock_guard lock(mutex_);
    offer_.reset();
    return {};
}

}  // namespace corvane_sync::update
