// A path the phone asks for, through the download gate of a library with and
// without top-level folder links allowed. Both forms of the gate (the one that
// names the file and the one that opens it) must give the same verdict; what
// is opened must be a regular file of the fixture that may be offered, named
// by its canonical path; and every refusal must say one of the gate's rules.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/path.hpp"
#include "corvane_sync_server/data.hpp"
#include "fixture.hpp"

namespace {

using namespace corvane_sync_server;

[[noreturn]] void fail(const char* what, std::string_view requested) {
    std::fprintf(stderr, "path_gate: %s, asked for \"%.*s\"\n", what, static_cast<int>(requested.size()),
                 requested.data());
    std::abort();
}

bool is_rule(const std::string& text) {
    namespace rule = data::rule;
    return text == rule::empty || text == rule::hidden || text == rule::not_relative || text == rule::not_a_file ||
           text == rule::not_syncable || text == rule::outside;
}

std::string path_of_descriptor(int fd) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The first ordinary component of the request names a top-level link.
bool starts_at_top_level_link(std::string_view requested) {
    for (const auto& c : common::components(requested)) {
        if (c.kind == common::ComponentKind::current) continue;
        return c.kind == common::ComponentKind::normal && c.text == "Outside Shelf";
    }
    return false;
}

void check(const data::Library& library, std::string_view requested) {
    const auto& f = corvane_fuzz::fixture();
    auto named = data::resolve_syncable_file_path(library, requested);
    auto opened = data::open_syncable_file(library, requested);

    if (named.has_value() != opened.has_value()) fail("the two forms of the gate disagree", requested);
    if (!named) {
        if (!is_rule(named.error().message())) fail("a refusal that names no rule", requested);
        if (named.error().message() != opened.error().message()) fail("the two forms refuse differently", requested);
        return;
    }

    const std::string& canonical = opened->canonical;
    if (named->native() != canonical) fail("the two forms name different files", requested);
    if (!opened->file || !*opened->file) fail("passed without an open file", requested);
    struct stat st;
    if (::fstat(opened->file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) fail("opened something that is no file", requested);
    if (st.st_dev != opened->st.st_dev || st.st_ino != opened->st.st_ino) fail("the reported stat is another file's", requested);
    if (path_of_descriptor(opened->file->fd()) != canonical) fail("the canonical path is not the opened file's", requested);
    if (!data::file_is_syncable(canonical)) fail("opened a file we don't sync", requested);
    if (data::path_has_hidden_component(std::string(requested))) fail("passed a hidden path", requested);

    if (f.offered.contains(canonical)) return;
    if (library.allow_top_level_directory_symlinks() && f.offered_through_top_level_link.contains(canonical) &&
        starts_at_top_level_link(requested)) {
        return;
    }
    fail("opened a file that may not be offered", requested);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const data::Library without_links(corvane_fuzz::fixture().root, false);
    static const data::Library with_links(corvane_fuzz::fixture().root, true);
    const std::string_view requested(reinterpret_cast<const char*>(data), size);
    check(without_links, requested);
    check(with_links, requested);
    return 0;
}
