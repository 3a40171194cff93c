/*
 * Takes the crash folder through one pass: raw reports become JSON reports, the oldest beyond the
 * limit are deleted, and the rest are sent if an endpoint is given. A raw report that parses is
 * removed only once its JSON file is in place, and a report is removed as sent only after the
 * service accepted it, so a later pass can pick up what an interrupted one left. Problems are
 * gathered as text in the returned Delivery.
 */
#include "store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "handler.hpp"
#include "report.hpp"

namespace corvane_sync::crash {
namespace {

namespace fs = std::filesystem;

// Nothing means the file couldn't be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

// The text goes to a neighbour ending in ".json.part", which a search for ".json" doesn't match,
// and takes its final name by a rename that replaces an existing file in one step.
bool write_file_atomically(const fs::path& p, std::string_view text) {
    fs::path tmp = p;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

// Names begin with the crash time in fixed width, so name order is time order.
std::vector<fs::path> files_ending(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code forms a missing folder doesn't throw: the loop is skipped and the list
    // is empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().filename().string().ends_with(extension)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Delivery deliver_pending(const fs::path& folder, const std::optional<Endpoint>& to, std::size_t keep,
                         const std::atomic<bool>& stop) {
    Delivery d;
    std::error_code ec;

    for (const fs::path& raw : files_ending(folder, raw_report_extension)) {
        const auto text = read_file(raw);
        // Both failures share one path: the file is named in problems, counted as dropped and
        // deleted.
        auto report = text ? parse_raw_report(*text) : std::unexpected(Error("unreadable"));
        if (!report) {
            d.problems.push_back(raw.filename().string() + ": " + report.error().message());
            ++d.dropped;
            fs::remove(raw, ec);
            continue;
        }
        fs::path done = raw;
        done.replace_extension(report_extension);
        if (!write_file_atomically(done, report_json(*report, symbolise(*report)))) {
            d.problems.push_back(done.filename().string() + ": could not be written");
            continue;  // the raw report stays for the next start
        }
        ++d.symbolised;
        // If the process ends just before this, the next pass writes the same JSON name again, so
        // no second report appears.
        fs::remove(raw, ec);
    }

    std::vector<fs::path> reports = files_ending(folder, report_extension);
    // The front is the oldest. With 23 reports and keep at 20, three are deleted before any
    // sending starts.
    while (reports.size() > keep) {
        fs::remove(reports.front(), ec);
        reports.erase(reports.begin());
        ++d.dropped;
    }

    if (to) {
        // Only an unreadable report moves the iterator on by itself; elsewhere erase returns the
        // next one. What remains in the list is what kept counts.
        for (auto it = reports.begin(); it != reports.end() && !stop.load();) {
            const auto body = read_file(*it);
            if (!body) {
                ++it;
                continue;
            }
            const auto envelope = report_envelope(*body);
            if (!envelope) {
                // Never sendable, so never kept.
                d.problems.push_back(it->filename().string() + ": " + envelope.error().message());
                fs::remove(*it, ec);
                it = reports.erase(it);
                ++d.dropped;
                continue;
            }
            if (auto sent = send_envelope(*to, *envelope, stop); !sent) {
                d.problems.push_back(sent.error().message());
                break;
            }
            fs::remove(*it, ec);
            it = reports.erase(it);
            ++d.sent;
        }
    }
    d.kept = reports.size();
    return d;
}

}  // namespace corvane_sync::crash
