/*
 * Turns file metadata into the records that are listed, filtered and written as JSON. A file is
 * looked up on disk, its path is made relative to the root by comparing components, and the shared
 * record builder then converts path, size and time. Selection works on those finished records, so
 * prefixes are matched against the converted path text. The JSON writer emits the records in the
 * order given.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <boost/json/serializer.hpp>

#include "corvane_sync_server/data.hpp"
#include "data/file_record.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::data {

namespace detail {

Result<FileInfo> record_from_stat(std::string_view relative, const struct stat& st) {
    // Whole seconds only: the fraction is dropped, never rounded.
    if (st.st_mtim.tv_sec < 0) {
        // The time is stored unsigned, so a negative second count would turn into a huge value.
        return std::unexpected(Error("modification time is before 1970-01-01T00:00:00Z: " + std::string(relative)));
    }
    FileInfo info;
    info.path = common::is_valid_utf8(relative) ? std::string(relative) : common::to_utf8_lossy(relative);
    // No byte of a multi-byte UTF-8 sequence equals a backslash, so a bytewise replace can't
    // damage other characters.
    std::replace(info.path.begin(), info.path.end(), '\\', '/');
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Milliseconds made from whole seconds: 12.9 s is stored as 12000.
    info.last_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000;
    return info;
}

}  // namespace detail

Result<FileInfo> file_info(const std::filesystem::path& root, const std::filesystem::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        // Saved first, since building the message may change errno.
        int err = errno;
        return std::unexpected(Error("can't read metadata of " + file.native(), Error::from_errno(err)));
    }

    // Strip the root's components from the front, component by component.
    auto root_parts = common::components(root.native());
    auto file_parts = common::components(file.native());
    // The size test must come first, because std::equal reads as many file parts as the root has.
    // Comparing whole parts keeps "/m/ab/x" from counting as below "/m/a".
    if (file_parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), file_parts.begin(),
                    [](const auto& a, const auto& b) { return a.kind == b.kind && a.text == b.text; })) {
        return std::unexpected(Error(file.native() + " is not below " + root.native()));
    }
    std::string relative;
    for (auto it = file_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()); it != file_parts.end(); ++it) {
        common::push_component(relative, it->text);
    }
    return detail::record_from_stat(relative, st);
}

bool is_selected(std::string_view path, std::span<const std::string> selected_roots) {
    // An empty list means no restriction, so every path is selected.
    return selected_roots.empty() || std::any_of(selected_roots.begin(), selected_roots.end(),
                                                 [&](const std::string& prefix) { return path.starts_with(prefix); });
}

std::vector<FileInfo> filter_selected_roots(std::vector<FileInfo> files, std::span<const std::string> selected_roots) {
    if (selected_roots.empty()) return files;
    std::erase_if(files, [&](const FileInfo& f) { return !is_selected(f.path, selected_roots); });
    return files;
}

namespace {

void append_json(std::string& out, const FileInfo& file) {
    out += "{\"path\":";
    boost::json::serializer sr;
    // The serializer adds the quotes and escapes; it reads from file.path while the loop below
    // drains it piece by piece.
    sr.reset(boost::json::string_view(file.path.data(), file.path.size()));
    char buf[512];
    while (!sr.done()) out += sr.read(buf, sizeof buf);
    out += ",\"size\":";
    out += std::to_string(file.size);
    out += ",\"last_modified\":";
    out += std::to_string(file.last_modified);
    out += '}';
}

}  // namespace

std::string to_json(std::span<const FileInfo> files) {
    std::string out;
    // A guess of 96 bytes a record plus the two brackets; longer output just makes the string
    // grow.
    out.reserve(files.size() * 96 + 2);
    out += '[';
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, files[i]);
    }
    out += ']';
    return out;
}

}  // namespace corvane_sync_server::data
