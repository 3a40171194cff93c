/*
 * Checks which requested paths lead to a file in the library, and which rule turns the others
 * away. The fixture builds a library tree and a second tree outside it, joined by links, and the
 * tests pass request strings to resolve_syncable_file_path_with_options, comparing the canonical
 * path or the exact rule text. The same requests then go through open_syncable_file, which has to
 * agree in result, error and logged events. The remaining tests vary the root itself: a link, a
 * link that changes its target, an empty path and a missing folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "support.hpp"

using namespace corvane_sync_server::data;
using corvane_sync_server::Error;
using corvane_sync_server::Result;
namespace fs = std::filesystem;

namespace {

// Each test gets fresh trees, so a test may add links or files of its own without disturbing the
// others.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        lib.file("a/b.mp3");
        lib.file("a/b.txt");
        lib.file("w.flac");
        lib.file("x.txt");
        lib.file(".hidden/a.mp3");
        // A backslash is an ordinary character in a POSIX file name. This is one file directly in
        // the root, not b.mp3 inside a.
        lib.file("a\\b.mp3");
        // Two links that both look like .mp3 files: this one leads to a syncable .flac, the next
        // to a .txt. Judging the link's name alone would let both through.
        lib.link("z.mp3", "w.flac");
        lib.link("y.mp3", "x.txt");
        lib.link("dangling.mp3", "nowhere.mp3");
        outside.file("secret.mp3");
        outside.file("sub/a.mp3");
        lib.link("out.mp3", outside.path() / "secret.mp3");
        // The same outside folder is linked directly in the root and again one level down, so the
        // cases can show that only the position of the link decides.
        lib.link("Ext", outside.path());
        lib.link("Music/Ext", outside.path());
        lib.link("Inner", "a");
        ::mkfifo((lib.path() / "pipe.mp3").c_str(), 0600);
    }

    // The temporary folder may itself be reached through a link, so expected paths have to be made
    // canonical before they are compared with a resolved one.
    fs::path canonical(const fs::path& p) { return fs::canonical(p); }

    test_support::TempTree lib;
    test_support::TempTree outside;
};

TEST_F(Resolve, RulesInOrder) {
    struct Case {
        const char* requested;
        bool allow;
        std::string_view error;  // empty: resolves
        const char* resolves_to;  // relative to the library, or "@" + relative to outside
    };
    // Several requests break more than one rule, and the expected text shows which check comes
    // first. The folder "a" has no syncable extension either, yet gets not_a_file, so the file
    // check precedes the type check. A leading "./" is refused, while "a/./b.mp3" resolves as if
    // the dot weren't there. ".../a.mp3" counts as hidden because only the exact names "." and
    // ".." are exempt from the hidden test.
    const Case cases[] = {
        {"", false, rule::empty, nullptr},
        {"../x.mp3", false, rule::not_relative, nullptr},
        {"/etc/x.mp3", false, rule::not_relative, nullptr},
        {"./a.mp3", false, rule::not_relative, nullptr},
        {"a/../w.flac", false, rule::not_relative, nullptr},
        // The hidden test covers the whole path before any component is judged.
        {"../.x.mp3", false, rule::hidden, nullptr},
        {".../a.mp3", false, rule::hidden, nullptr},
        {".hidden/a.mp3", false, rule::hidden, nullptr},
        {"a/b.txt", false, rule::not_syncable, nullptr},
        {"a/c.mp3", false, rule::not_a_file, nullptr},
        {"a", false, rule::not_a_file, nullptr},
        {"dangling.mp3", false, rule::not_a_file, nullptr},
        {"pipe.mp3", false, rule::not_a_file, nullptr},
        {"a/b.mp3/c.mp3", false, rule::not_a_file, nullptr},
        {"a/b.mp3", false, {}, "a/b.mp3"},
        {"a/./b.mp3", false, {}, "a/b.mp3"},
        {"a//b.mp3", false, {}, "a/b.mp3"},
        {"a/b.mp3/", false, {}, "a/b.mp3"},
        {"a\\b.mp3", false, {}, "a\\b.mp3"},
        {"Inner/b.mp3", false, {}, "a/b.mp3"},
        // Links: the target must stay inside and be syncable itself.
        {"out.mp3", false, rule::outside, nullptr},
        {"out.mp3", true, rule::outside, nullptr},
        {"y.mp3", false, rule::not_syncable, nullptr},
        {"z.mp3", false, {}, "w.flac"},
        // Only a link directly in the root may lead out, and only when allowed.
        {"Ext/secret.mp3", false, rule::outside, nullptr},
        {"Ext/secret.mp3", true, {}, "@secret.mp3"},
        {"Ext/sub/a.mp3", true, {}, "@sub/a.mp3"},
        {"Music/Ext/secret.mp3", false, rule::outside, nullptr},
        {"Music/Ext/secret.mp3", true, rule::outside, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + (c.allow ? " (links allowed)" : ""));
        auto r = resolve_syncable_file_path_with_options(lib.path(), c.requested, c.allow);
        // A case with {} as its error has an empty text and expects success.
        if (!c.error.empty()) {
            // Has to be an ASSERT: error() may be read only when there is no value. The streamed
            // *r is evaluated only when the assertion fails, which is when a value exists.
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        std::string_view want = c.resolves_to;
        // "@sub/a.mp3" loses its marker and becomes sub/a.mp3 below the outside tree; "a/b.mp3" is
        // taken below the library.
        fs::path expected = want.starts_with("@") ? canonical(outside.path() / want.substr(1))
                                                  : canonical(lib.path() / want);
        EXPECT_EQ(*r, expected);
    }
}

TEST_F(Resolve, OpeningForReadingAgreesWithTheGate) {
    // Readers open the file on the way through the rules, by a shorter road
    // where they can; outcome and events must be the gate's.
    for (const char* requested : {"a/b.mp3", "a//b.mp3", "a/b.mp3/", "a\\b.mp3", "Inner/b.mp3", "z.mp3", "w.flac",
                                  "out.mp3", "y.mp3", "a/b.txt", "a/c.mp3", "a", "pipe.mp3", "dangling.mp3",
                                  "Ext/secret.mp3", "Music/Ext/secret.mp3", ".hidden/a.mp3", "../x.mp3", ""}) {
        // The setting changes the outcome for "Ext/secret.mp3" alone. The others run both ways to
        // show that it opens nothing else.
        for (bool allow : {false, true}) {
            SCOPED_TRACE(std::string(requested) + (allow ? " (links allowed)" : ""));
            std::vector<std::string> gate_events, open_events;
            // Both results are declared out here because each call sits in a block of its own,
            // which keeps the messages of its capture apart from the other's. They start as
            // errors, so a value can only come from the calls.
            Result<fs::path> resolved = std::unexpected(Error(""));
            Result<corvane_sync_server::data::OpenedFile> opened = std::unexpected(Error(""));
            {
                test_support::LogCapture capture("corvane_sync_server::data");
                resolved = resolve_syncable_file_path_with_options(lib.path(), requested, allow);
                gate_events = capture.messages();
            }
            {
                test_support::LogCapture capture("corvane_sync_server::data");
                opened = corvane_sync_server::data::open_syncable_file(
                    corvane_sync_server::data::Library(lib.str(), allow), requested);
                open_events = capture.messages();
            }
            // Compared before the outcome, so rejected requests have their events checked as well.
            EXPECT_EQ(open_events, gate_events);
            ASSERT_EQ(opened.has_value(), resolved.has_value());
            if (!resolved) {
                EXPECT_EQ(opened.error().message(), resolved.error().message());
                continue;
            }
            EXPECT_EQ(opened->canonical, resolved->native());
            struct stat st;
            ASSERT_EQ(::stat(resolved->c_str(), &st), 0);
            // The canonical text alone wouldn't show which file was opened. The inode ties the
            // opened file to the one the gate's path names, also when the request came through a
            // link such as z.mp3.
            EXPECT_EQ(opened->st.st_ino, st.st_ino);
            EXPECT_GE(opened->file->fd(), 0);
        }
    }
}

// The system stops reading a name at a NUL: "a/b.txt\0.mp3" would pass the
// type check as an .mp3 and open a/b.txt.
TEST_F(Resolve, NulInThePathIsNoName) {
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal, so the NUL and what follows stay in the
    // request; built from a plain char pointer, the first one would end at "a/b.txt". "\0"sv is
    // one character long, which is why it is expected to fail as not_a_file and not as empty.
    for (std::string_view requested : {"a/b.txt\0.mp3"sv, "a/b.mp3\0.flac"sv, "a/b.mp3\0"sv, "\0"sv}) {
        SCOPED_TRACE(corvane_sync_server::log::quoted(requested));
        auto resolved = resolve_syncable_file_path_with_options(lib.path(), requested, false);
        ASSERT_FALSE(resolved.has_value()) << *resolved;
        EXPECT_EQ(resolved.error().message(), rule::not_a_file);
        auto opened = corvane_sync_server::data::open_syncable_file(
            corvane_sync_server::data::Library(lib.str(), false), requested);
        ASSERT_FALSE(opened.has_value()) << opened->canonical;
        EXPECT_EQ(opened.error().message(), rule::not_a_file);
    }
}

TEST_F(Resolve, RootThatIsALinkComparesCanonicalPaths) {
    test_support::TempTree holder;
    // Canonical file paths start with the real folder, never with this link. Compared with the
    // root as given, every file in the library would seem to lie outside it.
    fs::path root_link = holder.link("lib", lib.path());
    auto r = resolve_syncable_file_path_with_options(root_link, "a/b.mp3", false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, canonical(lib.path() / "a/b.mp3"));
}

TEST_F(Resolve, RootLinkRetargetedBetweenRequests) {
    // The canonical root may be remembered between requests, but never past
    // a change of the folder the root leads to.
    test_support::TempTree holder;
    test_support::TempTree other;
    // Both folders hold a/b.mp3, so the second request can succeed. With the first folder still
    // remembered as the root, this file would count as outside.
    other.file("a/b.mp3");
    fs::path root_link = holder.link("lib", lib.path());
    auto first = resolve_syncable_file_path_with_options(root_link, "a/b.mp3", false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, canonical(lib.path() / "a/b.mp3"));
    fs::remove(root_link);
    // The root's path text stays the same and only its target changes, so the text alone can't
    // serve as the key to a remembered root.
    fs::create_symlink(other.path(), root_link);
    auto second = resolve_syncable_file_path_with_options(root_link, "a/b.mp3", false);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, canonical(other.path() / "a/b.mp3"));
}

TEST_F(Resolve, ContainmentComparesWholeComponents) {
    // A sibling folder whose name extends the root's name is still outside.
    fs::path sibling = lib.path().native() + "b";
    // For a root /tmp/t this makes /tmp/tb, and "/tmp/tb/a.mp3" begins with the characters
    // "/tmp/t". A plain text prefix test would accept it.
    fs::create_directories(sibling);
    std::ofstream(sibling / "a.mp3") << "x";
    lib.link("s.mp3", sibling / "a.mp3");
    auto r = resolve_syncable_file_path_with_options(lib.path(), "s.mp3", false);
    // The sibling lies beside the fixture's tree, so it is removed by hand, and before the
    // assertions, since a failing ASSERT leaves the test at once.
    fs::remove_all(sibling);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), rule::outside);
}

TEST_F(Resolve, EmptyOrMissingRootNeverResolves) {
    // With an empty root the candidate is relative to the working directory;
    // even a matching file there must not resolve.
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call
    // and before anything is checked.
    fs::current_path(lib.path());
    auto r = resolve_syncable_file_path_with_options("", "a/b.mp3", false);
    fs::current_path(cwd);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(resolve_syncable_file_path_with_options(lib.path() / "missing", "a/b.mp3", false).has_value());
}

TEST_F(Resolve, TopLevelLinkTest) {
    EXPECT_TRUE(via_top_level_directory_symlink(lib.path(), "Ext/secret.mp3"));
    // Inner leads back into the library and still counts: the question is whether the first
    // component is a link to a folder, not where the link goes.
    EXPECT_TRUE(via_top_level_directory_symlink(lib.path(), "Inner/b.mp3"));
    EXPECT_FALSE(via_top_level_directory_symlink(lib.path(), "a/b.mp3"));       // a real folder
    EXPECT_FALSE(via_top_level_directory_symlink(lib.path(), "z.mp3"));         // a link to a file
    EXPECT_FALSE(via_top_level_directory_symlink(lib.path(), "Music/Ext/x"));   // one level deeper
    EXPECT_FALSE(via_top_level_directory_symlink(lib.path(), "../Ext/x"));
    EXPECT_FALSE(via_top_level_directory_symlink(lib.path(), ""));
}

TEST_F(Resolve, DebugEvents) {
    struct Case {
        const char* requested;
        std::vector<std::string> events;
    };
    // Expected texts use two forms of a path. Rejections for a missing file or a wrong type name
    // the root as given joined with the request, while those made after following links, and the
    // success line, name canonical paths.
    const std::string file = canonical(lib.path() / "a/b.mp3").native();
    const std::string root = canonical(lib.path()).native();
    const std::string secret = canonical(outside.path() / "secret.mp3").native();
    const Case cases[] = {
        {"", {"resolving path: \"\"", "rejected: path is empty"}},
        {"a/.x\"y.mp3",
         {"resolving path: \"a/.x\\\"y.mp3\"", "rejected: path has hidden component: \"a/.x\\\"y.mp3\""}},
        {"../x.mp3",
         {"resolving path: \"../x.mp3\"", "rejected: non-normal path component \"..\" in \"../x.mp3\""}},
        {"/x.mp3", {"resolving path: \"/x.mp3\"", "rejected: non-normal path component \"/\" in \"/x.mp3\""}},
        {"a/c.mp3",
         {"resolving path: \"a/c.mp3\"", "rejected: not a file on disk: \"" + lib.str() + "/a/c.mp3\""}},
        {"a/b.txt",
         {"resolving path: \"a/b.txt\"", "rejected: not a syncable file type: \"" + lib.str() + "/a/b.txt\""}},
        {"out.mp3",
         {"resolving path: \"out.mp3\"",
          "rejected: canonical path \"" + secret + "\" escapes shared dir \"" + root + "\""}},
        {"y.mp3",
         {"resolving path: \"y.mp3\"",
          "rejected: canonical path not syncable: \"" + canonical(lib.path() / "x.txt").native() + "\""}},
        {"a/b.mp3", {"resolving path: \"a/b.mp3\"", "resolved ok: \"" + file + "\""}},
        {"a\tb\n.mp3",
         {"resolving path: \"a\\tb\\n.mp3\"", "rejected: not a file on disk: \"" + lib.str() + "/a\\tb\\n.mp3\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        test_support::LogCapture capture("corvane_sync_server::data");
        (void)resolve_syncable_file_path_with_options(lib.path(), c.requested, false);
        // Compares the whole list, so an additional event or a different order fails too. Each
        // request logs its start and then exactly one verdict.
        EXPECT_EQ(capture.messages(), c.events);
    }
}

}  // namespace
