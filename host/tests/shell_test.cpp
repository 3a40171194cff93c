// The shell's parts that need no display: the saved window state and the
// page-embedding step.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <brotli/decode.h>

#include "private_folders.hpp"
#include <gtest/gtest.h>

#include "embed_rules.hpp"
#include "window_state.hpp"

namespace fs = std::filesystem;
using corvane_sync::shell::WindowState;
namespace shell = corvane_sync::shell;
namespace embed = corvane_sync::embed;

namespace {

// Checks how saved window state is parsed, formatted, clamped and stored, how page files become
// C++ source, and which mode the private folders get. The state tests start with pure text
// functions and move on to real files. The embedding tests first check the rules directly, then
// run the generator as a separate program and read its output back. Tests that write files do so
// under a TempDir, removed with its contents when the test ends. The environment variables and the
// umask belong to the whole process, so the tests that change them put them back.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-shell-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, which is why the pattern is a writable
        // string and not a literal.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Copies the raw bytes, so line ends and blanks survive. A file that can't be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An existing file is truncated. The temporary stream closes at the end of its statement, so the
// text is on disk before the caller's next step.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// ---- Window state ------------------------------------------------------------

TEST(WindowStateText, ReadsOnlyCompleteSaneStates) {
    struct Case {
        const char* text;
        std::optional<WindowState> expected;
    };
    // The size decides whether there is a state at all: missing, zero, negative, fractional or
    // beyond int, it rejects the whole text. Position and flags only degrade, to absent and to
    // false.
    const Case cases[] = {
        {R"({"width":1400,"height":900,"x":10,"y":-20,"maximized":true,"fullscreen":false})",
         WindowState{1400, 900, 10, -20, true, false}},
        // Half a position is dropped, the size still counts.
        {R"({"width":1400,"height":900,"x":10})", WindowState{1400, 900, std::nullopt, std::nullopt, false, false}},
        // Flags of the wrong type read as false.
        {R"({"width":1300,"height":820,"fullscreen":"yes"})", WindowState{1300, 820, {}, {}, false, false}},
        {"", std::nullopt},
        {"{\"width\":1400,\"height\":", std::nullopt},  // cut off mid-write
        {"[1400,900]", std::nullopt},
        {R"({"width":0,"height":900})", std::nullopt},
        {R"({"width":-5,"height":900})", std::nullopt},
        {R"({"width":1400.5,"height":900})", std::nullopt},
        {R"({"width":99999999999,"height":900})", std::nullopt},
        {R"({"height":900})", std::nullopt},
        {"\x89PNG\r\n garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::parse_window_state(c.text), c.expected) << c.text;
}

TEST(WindowStateText, FormatReadsBackTheSameState) {
    // The three states cover a position of 0,0, which must not come back as absent, no position at
    // all, and a negative x, as on a monitor left of the main one.
    for (const WindowState& s : {WindowState{1280, 800, 0, 0, false, false}, WindowState{2000, 1200, {}, {}, true, true},
                                 WindowState{1500, 1000, -1600, 40, false, true}})
        EXPECT_EQ(shell::parse_window_state(shell::format_window_state(s)), s);
}

TEST(InitialWindowState, NeverSmallerThanTheMinimum) {
    // Without a saved state the minimum itself becomes the size, and the position stays empty.
    const auto none = shell::initial_window_state(std::nullopt, 1280, 800);
    EXPECT_EQ(none.width, 1280);
    EXPECT_EQ(none.height, 800);
    EXPECT_FALSE(none.x.has_value());

    const auto larger = shell::initial_window_state(WindowState{1600, 1000, 5, 6, true, false}, 1280, 800);
    EXPECT_EQ(larger, (WindowState{1600, 1000, 5, 6, true, false}));

    // A state saved by an older build with a smaller minimum grows to it,
    // each side on its own.
    const auto mixed = shell::initial_window_state(WindowState{800, 1000, {}, {}, false, false}, 1280, 800);
    // Width 800 is raised to 1280, while height 1000 already exceeds 800 and stays.
    EXPECT_EQ(mixed.width, 1280);
    EXPECT_EQ(mixed.height, 1000);
}

TEST(WindowStateFile, SavesAndLoadsAndSurvivesDamage) {
    TempDir dir;
    // The CorvaneSync folder does not exist yet, so the first load meets a missing folder and the
    // first save has to create it.
    const fs::path file = dir.path / "CorvaneSync" / "window-state.json";
    EXPECT_FALSE(shell::load_window_state(file).has_value());  // first launch

    const WindowState state{1500, 950, 30, 40, false, false};
    ASSERT_TRUE(shell::save_window_state(file, state));  // creates the folder
    EXPECT_EQ(shell::load_window_state(file), state);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    write_file(file, "{\"width\":15");
    EXPECT_FALSE(shell::load_window_state(file).has_value());
    // 1 << 20 is 1,048,576 opening braces: input that is both large and nested as deeply as it is
    // long. Loading must yield no state instead of exhausting the stack.
    write_file(file, std::string(1 << 20, '{'));
    EXPECT_FALSE(shell::load_window_state(file).has_value());

    // A state over a damaged file replaces it.
    ASSERT_TRUE(shell::save_window_state(file, state));
    EXPECT_EQ(shell::load_window_state(file), state);
}

TEST(WindowStateFile, FollowsXdgConfigHome) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    // setenv may invalidate what getenv returned, so the values are copied first. Afterwards the
    // old pointers serve only to tell an unset variable from an empty one.
    const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

    setenv("HOME", "/home/ada", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(shell::window_state_path(), fs::path("/cfg/CorvaneSync/window-state.json"));
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // ignored, as the XDG rules say
    EXPECT_EQ(shell::window_state_path(), fs::path("/home/ada/.config/CorvaneSync/window-state.json"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(shell::window_state_path(), fs::path("/home/ada/.config/CorvaneSync/window-state.json"));
    unsetenv("HOME");
    EXPECT_FALSE(shell::window_state_path().has_value());

    // Both variables are unset by now, so one that was absent at the start needs no further step.
    if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

// ---- Embedding the page ------------------------------------------------------

TEST(EmbedRules, MimeTypesOfPageFiles) {
    // The last extension decides: .js.map is JSON and .js.gz falls back to plain bytes, as does a
    // name without an extension. Case is ignored, as .WOFF2 shows.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-Bdk4ywaE.js", "text/javascript; charset=utf-8"},
        {"/assets/index-Bdk4ywaE.js.map", "application/json"},
        {"/assets/style-hjrE7eL6.css", "text/css; charset=utf-8"},
        {"/corvane.svg", "image/svg+xml"},
        {"/fonts/plex.WOFF2", "font/woff2"},
        {"/README", "application/octet-stream"},
        {"/archive.js.gz", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(embed::mime_type_for(path), type) << path;
}

TEST(EmbedRules, StringLiteralsEscapeWhatCppWouldRead) {
    EXPECT_EQ(embed::cpp_string_literal("/assets/a.js"), "\"/assets/a.js\"");
    EXPECT_EQ(embed::cpp_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // A byte after an escape must not join it: octal escapes stop at three digits.
    EXPECT_EQ(embed::cpp_string_literal("\x01" "7"), "\"\\0017\"");
    // The backslash keeps a trigraph out of this test's own source. In the output each question
    // mark becomes \077, octal for 63, so no trigraph can form there either.
    EXPECT_EQ(embed::cpp_string_literal("?\?="), "\"\\077\\077=\"");
    // Bytes outside ASCII are escaped one at a time: 0xC3 is octal 303 and 0xA9 is octal 251.
    EXPECT_EQ(embed::cpp_string_literal("\xc3\xa9"), "\"\\303\\251\"");
}

// The generator on a small page: the output holds every file, compressed so
// that it decompresses to the original, and a second run with the same page
// leaves the output untouched (nothing is recompiled).
TEST(EmbedPage, GeneratesOnceAndOnlyAgainWhenThePageChanges) {
    TempDir dir;
    const fs::path dist = dir.path / "dist";
    write_file(dist / "index.html", "<!doctype html><script src=\"/assets/a-1.js\"></script>");
    // The long run compresses well, and the distinct tail shows whether the end of the file
    // survived.
    write_file(dist / "assets" / "a-1.js", std::string(5000, 'x') + "console.log('ok')");
    write_file(dist / "icon.svg", "<svg/>");
    const fs::path out = dir.path / "embedded.cpp";
    const std::string run = std::string(CORVANE_EMBED_PAGE) + " " + dist.string() + " " + out.string() + " >/dev/null";

    ASSERT_EQ(std::system(run.c_str()), 0);
    const std::string first = read_file(out);
    for (const char* needle : {"\"/index.html\"", "\"/assets/a-1.js\"", "\"/icon.svg\"", "\"image/svg+xml\""})
        EXPECT_NE(first.find(needle), std::string::npos) << needle;

    // Decode the bytes of the script back from the generated array.
    const auto start = first.find("file_0[] = {");
    ASSERT_NE(start, std::string::npos);
    std::string packed;
    // 12 is the length of the text searched for above, so the slice holds just the comma-separated
    // bytes between the braces.
    std::istringstream bytes(first.substr(start + 12, first.find("};", start) - start - 12));
    for (std::string tok; std::getline(bytes, tok, ',');) {
        // For a token of blanks alone, such as one after a trailing comma, the search returns npos
        // and the whole token is erased. The next line then skips it.
        tok.erase(0, tok.find_first_not_of(" \n"));
        if (!tok.empty()) packed += static_cast<char>(std::stoi(tok, nullptr, 16));
    }
    std::string raw(10000, '\0');
    // Goes in as the room available and comes out as the decoded length: 5000 + 17 = 5017 of the
    // 10000 bytes.
    size_t raw_size = raw.size();
    ASSERT_EQ(BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &raw_size,
                                      reinterpret_cast<uint8_t*>(raw.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    raw.resize(raw_size);
    EXPECT_EQ(raw, std::string(5000, 'x') + "console.log('ok')");  // files sorted: /assets/a-1.js first

    const auto stamp = fs::last_write_time(out);
    // Moved back an hour so that a rewrite shows however coarse the file system's timestamps are.
    fs::last_write_time(out, stamp - std::chrono::hours(1));
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(fs::last_write_time(out), stamp - std::chrono::hours(1));

    write_file(dist / "icon.svg", "<svg viewBox=\"0 0 1 1\"/>");
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_NE(read_file(out), first);
}

TEST(EmbedPage, RefusesAFolderWithoutThePage) {
    TempDir dir;
    // The folder holds a script but no index.html. The generator must fail and leave no output
    // behind.
    write_file(dir.path / "dist" / "other.js", "x");
    const std::string run = std::string(CORVANE_EMBED_PAGE) + " " + (dir.path / "dist").string() + " " +
                            (dir.path / "out.cpp").string() + " 2>/dev/null";
    EXPECT_NE(std::system(run.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.path / "out.cpp"));
}

namespace {

// The app's folders hold the library's path and the presets' folder names:
// private whatever the umask, including folders an older version made.
TEST(PrivateFolders, MadeOrTightenedTo0700) {
    TempDir home;
    const auto state = home.path / "state" / "CorvaneSync";
    const auto data = home.path / "data" / "CorvaneSync";
    std::filesystem::create_directories(data);
    // These bits add up to 0755, the mode a folder gets under a common umask.
    std::filesystem::permissions(data, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    const auto elsewhere = home.path / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms::all);
    const auto link = home.path / "cache" / "CorvaneSync";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(elsewhere, link);

    // With umask 022 a plain mkdir would give 0755, so a result of 0700 has to come from
    // make_private.
    const mode_t saved = ::umask(022);
    // One path of each kind: missing, present but too open, a link, and relative.
    corvane_sync::shell::make_private(std::vector<fs::path>{state, data, link, "relative/CorvaneSync"});
    ::umask(saved);

    // lstat reports on a link itself, not on its target. The mask drops the file type, and a
    // missing path gives 0, which matches none of the expected modes.
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(mode(state), 0700u);
    EXPECT_EQ(mode(data), 0700u);
    // A link is not followed: what it points to is not ours to change.
    EXPECT_EQ(mode(elsewhere), 0777u);
    EXPECT_FALSE(std::filesystem::exists("relative/CorvaneSync"));
}

}  // namespace
