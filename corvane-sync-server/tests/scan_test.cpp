/*
 * Checks the shared-folder scan by building temporary trees on disk, listing them and comparing
 * the paths, sizes, times or errors that come back. Short tests go through listed(), which reduces
 * a result to its paths in scan order, so they check order as well as content. A plain recursive
 * walk serves as a second opinion on which files may be listed. Several tests raise or capture the
 * data log, because debug events switch the scan to checking files one by one through the gate,
 * and both ways must agree. The unreadable-folder test forks a child so that privileges can be
 * dropped without affecting the other tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "support.hpp"

using namespace corvane_sync_server::data;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the input, so comparing the result with a literal list also pins the order of
// the walk.
std::vector<std::string> paths_of(const std::vector<FileInfo>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

// A failed scan records a test failure and yields an empty list, so the caller's own comparison
// still runs. The error is read only when the expectation fails, since gtest evaluates the
// streamed message only then.
std::vector<std::string> listed(const test_support::TempTree& t, bool allow = false) {
    auto r = list_files_with_options(t.str(), allow);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? paths_of(*r) : std::vector<std::string>{};
}

using Paths = std::vector<std::string>;

// Names are compared byte by byte within a folder: "B" (0x42) comes before "_" (0x5f), which comes
// before "a" (0x61). Sorting finished paths would not give this order: "a.mp3" would precede
// "a/b.mp3", as "." (0x2e) is below "/" (0x2f).
TEST(Scan, WalkOrderIsBytewisePreOrder) {
    test_support::TempTree t;
    for (const char* p : {"b.mp3", "B/z.mp3", "a.mp3", "c/x.flac", "c/d/y.ogg", "a/b.mp3", "a0.mp3", "_.mp3"}) {
        t.file(p);
    }
    // Folders are entered where met: "a" (a folder) sorts before "a.mp3".
    EXPECT_EQ(listed(t), (Paths{"B/z.mp3", "_.mp3", "a/b.mp3", "a.mp3", "a0.mp3", "b.mp3", "c/d/y.ogg", "c/x.flac"}));
}

// Two pictures with the same extension show that the whole name counts: cover.jpg is kept and
// AlbumArtSmall.jpg is dropped. A hidden folder drops what lies below it at depth too, as
// Music/.cache/deep/y.mp3 shows.
TEST(Scan, DropsHiddenNonSyncableAndSpecialFiles) {
    test_support::TempTree t;
    t.file("keep.mp3");
    t.file(".x.mp3");
    t.file(".trash/x.mp3");
    t.file("Music/.cache/deep/y.mp3");
    t.file("cover.bmp");
    t.file("notes.txt");
    t.file("AlbumArtSmall.jpg");
    t.file("Music/cover.jpg");
    t.link("dangling.mp3", "nowhere.mp3");
    t.link("x.mp3", "notes.txt");  // the target's name must be syncable too
    // A syncable name is not enough: this is a folder, and the pipe made next is not a regular
    // file either.
    t.dir("folder.mp3");
    ::mkfifo((t.path() / "pipe.mp3").c_str(), 0600);
    EXPECT_EQ(listed(t), (Paths{"Music/cover.jpg", "keep.mp3"}));
}

TEST(Scan, LinksInsideOutsideAndAtTheTop) {
    test_support::TempTree t;
    test_support::TempTree outside;
    outside.file("o.mp3");
    t.file("Real/a.mp3", "12345");
    t.link("Alias", "Real");              // a folder link inside: listed twice
    t.link("song.mp3", "Real/a.mp3");     // a file link inside
    t.link("Ext", outside.path());        // top level, leads out
    t.link("Music/Ext", outside.path());  // one level deeper, never enough
    t.link("Music/far.mp3", outside.path() / "o.mp3");

    EXPECT_EQ(listed(t, false), (Paths{"Alias/a.mp3", "Real/a.mp3", "song.mp3"}));
    EXPECT_EQ(listed(t, true), (Paths{"Alias/a.mp3", "Ext/o.mp3", "Real/a.mp3", "song.mp3"}));

    // The first two entries are Alias/a.mp3 and Real/a.mp3, one file reached by two paths. Both
    // must carry the size and time of the file itself, here 5 bytes for "12345", and not those of
    // a link.
    auto files = list_files(t.str());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ((*files)[0].size, 5u);
    EXPECT_EQ((*files)[0].size, (*files)[1].size);
    EXPECT_EQ((*files)[0].last_modified, (*files)[1].last_modified);
}

TEST(Scan, FoldersOutsideTheRootAreNotWalked) {
    // Nothing below a link that leads out of the root can be offered (but
    // for a top-level link with the option on), so the walk must not go
    // there at all: a link to "/" would make every listing walk the disk.
    test_support::TempTree t;
    test_support::TempTree outside;
    outside.file("deep/o.mp3");
    t.file("a.mp3");
    t.link("Ext", outside.path());
    t.link("Music/Ext", outside.path());
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        // With debug events on, every file the walk meets is checked (and
        // logged) by the gate.
        test_support::LogCapture capture("corvane_sync_server::data");
        EXPECT_EQ(listed(t, allow), (allow ? Paths{"Ext/deep/o.mp3", "a.mp3"} : Paths{"a.mp3"}));
        // Joined into one text so that a single search covers the messages of the whole walk.
        std::string events;
        for (const auto& m : capture.messages()) events += m + "\n";
        EXPECT_EQ(events.find("Music/Ext"), std::string::npos) << events;
        // The positive half of the check: with the option on, the events must mention Ext/deep.
        // Otherwise a capture that recorded nothing would also satisfy the search for Music/Ext
        // above.
        EXPECT_EQ(events.find("Ext/deep") != std::string::npos, allow) << events;
    }
}

// The flag is already set when the scan starts, so the scan must report an error of its own kind
// and not an empty or partial listing. Clearing the same flag lets the next scan succeed.
TEST(Scan, StopEndsTheWalk) {
    test_support::TempTree t;
    t.file("a/x.mp3");
    std::atomic<bool> stop = true;
    auto r = list_files(Library(t.str(), false), &stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), scan_stopped);
    EXPECT_EQ(r.error().kind(), corvane_sync_server::ErrorKind::stopped);
    stop = false;
    EXPECT_TRUE(list_files(Library(t.str(), false), &stop).has_value());
}

TEST(Scan, CycleOfFolderLinksEnds) {
    test_support::TempTree t;
    t.file("a/x.mp3");
    // Link targets are relative to the folder holding the link, so a/loop leads to the root and
    // a/self back to a. The links between a and b below add a cycle that passes through two
    // folders.
    t.link("a/loop", "..");
    t.link("a/self", ".");
    t.file("b/y.mp3");
    t.link("b/to_a", "../a");
    t.link("a/to_b", "../b");
    auto r = list_files(t.str());
    ASSERT_TRUE(r.has_value());
    // Every file is reached, and each path at most once.
    auto paths = paths_of(*r);
    // Only the direct paths are pinned. Which extra paths through the links appear is left open,
    // apart from the rule that none appears twice.
    EXPECT_TRUE(std::count(paths.begin(), paths.end(), "a/x.mp3") == 1);
    EXPECT_TRUE(std::count(paths.begin(), paths.end(), "b/y.mp3") == 1);
    // Sorting puts equal paths side by side, so adjacent_find reaching the end proves there are no
    // duplicates.
    auto sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
}

// The bytes 0xff and 0xfe can't occur in valid UTF-8, while 0xc3 0xa9 is a valid two-byte
// character. The name with a backslash is a single file in the root, yet it is listed as if it lay
// in a folder "a".
TEST(Scan, NamesThatAreNotUtf8OrHoldBackslashes) {
    test_support::TempTree t;
    t.file("bad\xff.mp3");        // not visited as a file
    t.file("dir\xfe/a.mp3");      // the converted path names nothing
    t.file("a\\b.mp3", "xyz");    // listed with a "/" in place of the backslash
    t.file("ok\xc3\xa9.mp3");     // valid UTF-8 is kept as it is
    EXPECT_EQ(listed(t), (Paths{"a/b.mp3", "ok\xc3\xa9.mp3"}));
}

TEST(Scan, TimesAreWholeSecondsAndBefore1970Fails) {
    test_support::TempTree t;
    t.file("a.mp3", "12345");
    // The time is 1.5 s after the epoch. The listing gives milliseconds cut down to whole seconds,
    // so 1000 is expected and not 1500.
    t.set_mtime("a.mp3", 1, 500'000'000);
    auto r = list_files(t.str());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], (FileInfo{"a.mp3", 5, 1000}));
    EXPECT_EQ(to_json(*r), R"([{"path":"a.mp3","size":5,"last_modified":1000}])");

    // One file dated ten seconds before 1970 fails the whole listing, although a.mp3 beside it is
    // still fine.
    t.file("b.mp3");
    t.set_mtime("b.mp3", -10);
    auto failed = list_files(t.str());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("1970"), std::string::npos) << failed.error().message();
}

// A root that is a regular file counts as having nothing to list, just like a missing one: the
// call succeeds with an empty array.
TEST(Scan, EmptyOrMissingRootListsNothing) {
    test_support::TempTree t;
    t.file("a.mp3");
    for (const std::string& root : {std::string(), t.str() + "/missing", (t.path() / "a.mp3").native()}) {
        auto r = list_files(root);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(to_json(*r), "[]");
    }
}

// A shared folder that isn't there lists as nothing for whoever just shows
// the listing, but fails the listing that a device acts on.
TEST(Scan, AFolderThatIsAwayFailsOnlyTheSharedListing) {
    test_support::TempTree t;
    t.file("a.mp3");
    t.dir("empty");
    const struct {
        std::string root;
        const char* why;  // nullptr: the folder is there
    } cases[] = {
        {t.str() + "/missing", "the shared folder is missing"},
        {t.str() + "/missing/below", "the shared folder is missing"},
        {(t.path() / "a.mp3").native(), "the shared folder is not a folder"},
        {"", "the shared folder is missing"},
        {(t.path() / "empty").native(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const Library library(c.root, false);
        auto plain = list_files(library);
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        EXPECT_EQ(to_json(*plain), "[]");
        auto shared = list_shared_files(library);
        // An existing but empty folder must succeed in both listings, which keeps "nothing to
        // share" apart from "folder not there". The continue also keeps the null reason away from
        // the string comparison below.
        if (!c.why) {
            ASSERT_TRUE(shared.has_value()) << shared.error().message();
            EXPECT_EQ(to_json(*shared), "[]");
            continue;
        }
        ASSERT_FALSE(shared.has_value());
        EXPECT_EQ(shared.error().kind(), corvane_sync_server::ErrorKind::unavailable);
        EXPECT_EQ(shared.error().message(), c.why);
    }
}

TEST(Scan, RootThatIsALinkOrNotCanonical) {
    test_support::TempTree t;
    t.file("Music/a.mp3");
    test_support::TempTree holder;
    holder.link("lib", t.path());
    EXPECT_EQ(paths_of(*list_files((holder.path() / "lib").native())), Paths{"Music/a.mp3"});
    // The root is resolved before paths are formed: this spelling names the Music folder, so its
    // file is listed as a.mp3 and not as Music/a.mp3.
    EXPECT_EQ(paths_of(*list_files(t.str() + "//Music/../Music/")), Paths{"a.mp3"});
}

TEST(Scan, JsonEscapesOnlyWhatJsonNeeds) {
    // The size is the largest 64-bit unsigned value, which a signed or floating-point conversion
    // would spoil. The slash and the two-byte character must pass through unescaped, while the
    // quotes and the tab must not.
    std::vector<FileInfo> files{{"a \"q\"/\xc3\xa9\t.mp3", 18446744073709551615ull, 1700000000000}, {"b.mp3", 0, 0}};
    EXPECT_EQ(to_json(files),
              "[{\"path\":\"a \\\"q\\\"/\xc3\xa9\\t.mp3\",\"size\":18446744073709551615,\"last_modified\":"
              "1700000000000},{\"path\":\"b.mp3\",\"size\":0,\"last_modified\":0}]");
    auto parsed = boost::json::parse(to_json(files));
    EXPECT_EQ(parsed.at(0).at("path").as_string(), "a \"q\"/\xc3\xa9\t.mp3");
}

// Roots are plain, case-sensitive prefixes, not folder names: "Music" also keeps Musical/b.mp3,
// and only the closing slash in "Music/" prevents that. An empty selection keeps everything. The
// result follows the order of the full list, so selecting b.mp3 before Music/ still gives
// Music/a.mp3 first.
TEST(Scan, SelectionFilter) {
    const std::vector<FileInfo> all{{"Music/a.mp3", 1, 0}, {"Musical/b.mp3", 1, 0}, {"a.mp3", 1, 0},
                                    {"a.mp3.flac", 1, 0}, {"b.mp3", 1, 0}};
    struct Case {
        std::vector<std::string> roots;
        Paths kept;
    };
    const Case cases[] = {
        {{}, {"Music/a.mp3", "Musical/b.mp3", "a.mp3", "a.mp3.flac", "b.mp3"}},
        {{"Music/"}, {"Music/a.mp3"}},
        {{"Music"}, {"Music/a.mp3", "Musical/b.mp3"}},
        {{"a.mp3"}, {"a.mp3", "a.mp3.flac"}},
        {{"b.mp3", "Music/"}, {"Music/a.mp3", "b.mp3"}},
        {{"music/"}, {}},
        {{"x", ""}, {"Music/a.mp3", "Musical/b.mp3", "a.mp3", "a.mp3.flac", "b.mp3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_of(filter_selected_roots(all, c.roots)), c.kept);
    }
}

// The per-file algorithm written plainly: walk in order, resolve every
// candidate through the gate and describe it by its full path. The scan must
// give exactly this listing.
void reference_walk(const std::string& root, const std::string& relative, bool allow, std::vector<FileInfo>& out) {
    std::string dir = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
    // directory_iterator promises no order, so the names are sorted here. std::string compares
    // chars as unsigned bytes, which matches the scan's order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        std::error_code ec;
        // is_directory follows links, so linked folders are entered, even those leading outside;
        // their files are left for the gate below to refuse. Nothing here detects cycles, so a
        // tree given to this walk must have no folder link that leads back to one of its own
        // parents.
        if (fs::is_directory(full, ec)) {
            reference_walk(root, rel, allow, out);
            continue;
        }
        if (!fs::is_regular_file(full, ec) || path_has_hidden_component(rel) || !file_is_syncable(full)) continue;
        std::string text;
        for (unsigned char c : rel) text += c;  // names here are UTF-8
        if (!resolve_syncable_file_path_with_options(root, text, allow)) continue;
        out.push_back(*file_info(root, full));
    }
}

TEST(Scan, SameListingAsThePerFileGate) {
    test_support::TempTree t;
    test_support::TempTree outside;
    outside.file("o.mp3");
    outside.file("deep/p.flac");
    outside.file("deep/q.txt");
    t.file("Artist/Album/01.mp3");
    t.file("Artist/Album/01.lrc");
    t.file("Artist/Album/cover.jpg");
    t.file("Artist/Album/notes.txt");
    t.file("Artist/.hidden/h.mp3");
    t.file("Other/x.txt");
    t.link("Artist/Album/alias.mp3", "01.mp3");
    t.link("Artist/Album/bad.mp3", "notes.txt");
    t.link("Artist/Album/out.mp3", outside.path() / "o.mp3");
    t.link("Ext", outside.path());
    t.link("Artist/Ext", outside.path());
    t.link("Back", "Artist");
    t.link("Artist/Up", "../Other");
    t.link("Other/x.mp3", "x.txt");
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        std::vector<FileInfo> expected;
        reference_walk(t.str(), "", allow, expected);
        auto got = list_files_with_options(t.str(), allow);
        ASSERT_TRUE(got.has_value());
        // Comparing the JSON covers order, paths, sizes and times at once.
        EXPECT_EQ(to_json(*got), to_json(expected));
        // And with debug events on, which sends every file through the gate.
        test_support::LogCapture capture("corvane_sync_server::data");
        auto traced = list_files_with_options(t.str(), allow);
        ASSERT_TRUE(traced.has_value());
        EXPECT_EQ(to_json(*traced), to_json(expected));
        EXPECT_GE(capture.messages().size(), 2 * expected.size());
    }
}

// Root ignores permission bits, so the unreadable folder is tried in a child
// that has given up root.
// The folder's name is outside text: a name with terminal commands and a
// line break must not forge lines, and a listing asked again and again
// reports the folder once.
TEST(Scan, UnreadableFolderIsReportedOnceQuotedAndSkipped) {
    test_support::TempTree t;
    const std::string b = "b\x1b[2J\nforged line";
    t.file("a/x.mp3");
    t.file(b + "/y.mp3");
    t.file("c/z.mp3");
    fs::permissions(t.path(), fs::perms::all);
    // The child may run as another user, so the root and the readable folders are opened to
    // everyone. That leaves b as the one folder it can't read.
    for (const std::string& d : {std::string("a"), b, std::string("c")}) fs::permissions(t.path() / d, fs::perms::all);
    fs::permissions(t.path() / b, fs::perms::none);
    // Root passes this check whatever the mode bits say, so it is not skipped here; the child
    // drops root instead.
    if (::access((t.path() / b).c_str(), R_OK) == 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "this user can read a folder without read permission";
    }

    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The group goes first, since a process that has given up root can no longer change it.
        // Exit status 77 tells the parent that the drop failed and the test should be skipped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        // Both listings use the same Library. The first result is thrown away; it is there so that
        // the second scan meets an already reported folder and has to stay silent.
        Library library(t.str(), false);
        (void)list_files(library);
        auto r = list_files(library);
        std::string json = r ? to_json(*r) : "error";
        (void)!::write(1, json.data(), json.size());
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Reads until end of file, which comes only once no write end is open. The parent must
    // therefore close its own copies first, or the read would wait forever. Draining before
    // waitpid also keeps the child from hanging on a full pipe.
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return s;
    };
    std::string stdout_text = drain(out[0]);
    std::string stderr_text = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before parsing, because a child that could not drop root has written no listing.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not drop root privileges to test an unreadable folder";
    auto listing = boost::json::parse(stdout_text).as_array();
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].at("path").as_string(), "a/x.mp3");
    EXPECT_EQ(listing[1].at("path").as_string(), "c/z.mp3");
    // A single line break proves two things: two scans gave one report, and the break inside the
    // folder's name was escaped.
    EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
    EXPECT_NE(stderr_text.find("\"" + t.str() + "/b\\u{1b}[2J\\nforged line\""), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find("Permission denied"), std::string::npos) << stderr_text;
}

// Paths from PATH_MAX bytes on can't be named by the gate; the listing must
// be the same whether debug events are wanted (the per-file gate) or not.
TEST(Scan, DeepTreeListsTheSameAtEveryLogLevel) {
    test_support::TempTree t;
    const std::string name(200, 'd');
    // The tree is built through folder descriptors, since a full path would become too long for
    // the system calls. Each level puts one file in the current folder and then steps into a new
    // subfolder, adding 201 bytes: 24 levels give 4824, past the 4096 of PATH_MAX on Linux.
    int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t depth = t.str().size();
    for (int level = 0; level < 24; ++level) {
        int file = ::openat(fd, "x.mp3", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        depth += 1 + name.size();
    }
    ::close(fd);
    ASSERT_GT(depth, static_cast<std::size_t>(PATH_MAX)) << "the tree must reach past PATH_MAX";

    auto& events = corvane_sync_server::log::data();
    const auto saved = events.level();
    events.set_level(spdlog::level::info);
    auto quiet = list_files(t.str());
    events.set_level(spdlog::level::debug);
    auto traced = list_files(t.str());
    // Restored before the assertions, as a failing ASSERT leaves the test at once and would let
    // the changed level leak into later tests.
    events.set_level(saved);
    ASSERT_TRUE(quiet && traced);
    EXPECT_EQ(*quiet, *traced);
    // The file at level n has a path of the root's length plus 201n + 6 bytes. Level 20 adds 4026
    // and level 21 adds 4227, so with a PATH_MAX of 4096 the deepest files must be absent. The
    // lower bound rules out two listings that agree only because both are nearly empty.
    EXPECT_LT(quiet->size(), 24u);
    EXPECT_GT(quiet->size(), 10u);
}

}  // namespace

namespace {

// The budget counts entries met, folders included, not files listed: this tree lists 7 files but
// needs 9. Using up the budget exactly is allowed.
TEST(Scan, AWalkPastItsBudgetOfEntriesEnds) {
    test_support::TempTree t;
    for (int i = 0; i < 6; ++i) t.file("a/" + std::to_string(i) + ".mp3");
    t.file("b/x.mp3");
    const Library library(t.str(), false);
    // The root's 2 entries, a's 6, b's 1.
    ASSERT_TRUE(list_files(library, nullptr, 9).has_value());
    // Zero is a real budget and not "no limit". 5 covers the root's 2 entries but not a's 6, and 8
    // falls one short of the total. Each gives an error and no partial listing.
    for (std::size_t budget : {0u, 5u, 8u}) {
        auto r = list_files(library, nullptr, budget);
        ASSERT_FALSE(r.has_value()) << budget;
        EXPECT_EQ(r.error().message(), scan_too_large);
        EXPECT_EQ(r.error().kind(), corvane_sync_server::ErrorKind::too_large);
    }
}

}  // namespace
