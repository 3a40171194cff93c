#pragma once
// The crash folder between two starts: raw reports are turned into JSON
// reports, the newest ones are kept, and (when there is somewhere to send
// them) sent and deleted.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "upload.hpp"

namespace corvane_sync::crash {

inline constexpr std::string_view report_extension = ".json";
inline constexpr std::size_t reports_kept = 20;

struct Delivery {
    std::size_t symbolised = 0;  // raw reports turned into JSON reports
    std::size_t sent = 0;        // sent and deleted
    std::size_t dropped = 0;     // deleted unsent: beyond the newest ones kept, or unreadable
    std::size_t kept = 0;        // JSON reports left in the folder
    std::vector<std::string> problems;
};

// One pass over `folder`. Reports are sent oldest first; the first failure
// ends the sending (the service is down or refuses: try again next start).
// Sending stops early when `stop` becomes true.
Delivery deliver_pending(const std::filesystem::path& folder, const std::optional<Endpoint>& to,
                         std::size_t keep, const std::atomic<bool>& stop);

}  // namespace corvane_sync::crash
