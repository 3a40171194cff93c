// The updater against a loopback HTTPS feed: a test certificate authority and
// minisign keys are made when the tests start, packages are made by
// scripts/release, and each case gets an installation of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "update/fetch.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

namespace corvane_sync::update {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs the updater from feed check to installed program against a local HTTPS server, then the
// installation functions on folders built by hand. The fixture starts the server once; tests
// publish signed packages into its www folder, bend the feed or the archive, and point an Updater
// at a fresh old installation. check() has to come before download_and_install(), which needs the
// offer that check() found. Most outcomes are judged by the error text, by a snapshot of the
// installation before and after, and by the names left beside it.
constexpr std::string_view platform = "linux-x86_64";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mode is set after writing and does not pass through the umask, so the file ends with exactly
// these bits, 0600 by default.
void write_file(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms);
}

// Standard base64 with padding and no line breaks. The casts to unsigned char keep bytes above 127
// from being sign-extended into the neighbouring bits.
std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes form 24 bits, read off as four groups of six. "Man" is 0x4D616E, which gives
        // 19, 22, 5, 46 and so "TWFu".
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    // One byte left fills two digits and takes two pads: "M" becomes "TQ==".
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left fill three digits and take one pad: "Ma" becomes "TWE=".
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Inside single quotes the shell gives no character a meaning except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A failed ASSERT leaves only this function. The test is marked as failed, but the caller carries
// on with its next line.
void run(const std::string& command) {
    int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command;
}

// Everything about a folder that an install could change.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself, so a file replaced by a link to an identical file still
        // shows as a change.
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        // st_mode holds the file type as well as the permissions, so a bare chmod changes the
        // snapshot too.
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) what += read_file(e.path());
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(e.path()).string();
        // Keys are relative to the root, which lets a snapshot of the installation be compared
        // with one of the folder it was moved to.
        out[fs::relative(e.path(), root).string()] = what;
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison. Hidden names are
    // included, and the updater's own leftovers begin with a dot.
    std::sort(out.begin(), out.end());
    return out;
}

// A program standing in for the application: it writes its version and
// arguments where the test asks.
std::string program(std::string_view version) {
    // The script has to be run with CORVANE_TEST_MARKER set. Version 3.12.0 started with
    // --restarted writes "3.12.0 --restarted" and a newline there.
    return "#!/bin/sh\necho \"" + std::string(version) + " $*\" > \"$CORVANE_TEST_MARKER\"\n";
}

// Shared ground for the tests that need the feed server. Folder, port and server process are
// static, made once for the suite, while the helpers build what differs by name: a feed under
// www/<sub> and an installation under installs/<name>. The usual order is publish, then edit_entry
// or sign_into to bend the result, then install_old and settings_for.
class UpdateRoad : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline int port = 0;
    // Stays -1 until the fork. Teardown tests for a positive value because kill with -1 would
    // signal every process the user may signal.
    static inline pid_t server = -1;

    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "corvane-update-XXXXXX").string();
        // mkdtemp makes the folder with mode 0700. It is opened to 0755 just below, since one test
        // enters it as an unprivileged user.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
        ::chmod(dir.c_str(), 0755);
        // The keys, certificates and authorities that the helpers below name are expected in this
        // folder once the script has run.
        run(std::string(CORVANE_UPDATE_FIXTURES) + "/make_fixtures.sh " + quote(dir.string()));
        fs::create_directories(dir / "www");

        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        server = ::fork();
        ASSERT_GE(server, 0);
        // The child's standard output becomes the pipe, which is how the port gets back. execlp
        // returns only on failure, and _exit then ends the child without running the exit handlers
        // copied from the test process.
        if (server == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::string script = std::string(CORVANE_UPDATE_FIXTURES) + "/feed_server.py";
            std::string www = (dir / "www").string(), cert = (dir / "server.pem").string(),
                        key = (dir / "server.key").string();
            ::execlp("python3", "python3", script.c_str(), www.c_str(), cert.c_str(), key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The server prints its port once it accepts connections.
        FILE* lines = ::fdopen(out[0], "r");
        char line[32] = {};
        // Blocks until the first line arrives. If the server dies first, the pipe ends and fgets
        // returns null; that works because the parent has closed its own copy of the write end.
        ASSERT_TRUE(std::fgets(line, sizeof line, lines)) << "the feed server did not start";
        std::fclose(lines);
        port = std::atoi(line);
        ASSERT_GT(port, 0);
    }

    static void TearDownTestSuite() {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        // The error_code form keeps a failed clean-up from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::string url(std::string_view path) {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
    }

    // scripts/release into www/<sub>: a package of `version` signed with
    // `key`. Returns the feed's path under www.
    static std::string publish(const std::string& sub, std::string_view version, const std::string& key = "trusted",
                               std::string_view target = platform, const std::string& extra = "") {
        const fs::path exe = dir / "programs" / (std::string(version) + ".sh");
        write_file(exe, program(version), fs::perms::owner_all);
        std::string command = std::string(CORVANE_RELEASE_SCRIPT) + " --version " + std::string(version) +
                              " --secret-key " + quote((dir / (key + ".key")).string()) + " --base-url " +
                              quote(url(sub)) + " --platform " + std::string(target) + " --executable " +
                              quote(exe.string()) + " --notes 'Faster scans' --out " +
                              quote((dir / "www" / sub).string()) + " " + extra + " >/dev/null";
        // EXPECT, not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return sub + "/update.json";
    }

    static fs::path package_of(const std::string& sub, std::string_view version) {
        return dir / "www" / sub / ("CorvaneSync-" + std::string(version) + "-linux-x86_64.tar.gz");
    }

    // Rewrites the one package entry of a published feed.
    static void edit_entry(const std::string& feed, const std::function<void(json::object&)>& edit) {
        const fs::path p = dir / "www" / feed;
        json::value doc = json::parse(read_file(p));
        // The callback gets the entry by reference, so it may change single fields or assign a
        // whole new object. The rest of the feed, its version included, stays as published.
        edit(doc.at("packages").at(platform).as_object());
        write_file(p, json::serialize(doc));
    }

    // Signs a file placed under www with the trusted key and points the
    // feed's entry at it.
    static void sign_into(const std::string& feed, const fs::path& package, const std::string& flags = "") {
        run("minisign -S " + flags + " -s " + quote((dir / "trusted.key").string()) + " -m " + quote(package.string()) +
            " -x " + quote(package.string() + ".minisig") + " >/dev/null");
        edit_entry(feed, [&](json::object& e) {
            e["url"] = url(fs::relative(package, dir / "www").string());
            // The entry's signature is the whole .minisig file in base64, comments included, and
            // not just the signature line inside it.
            e["signature"] = base64(read_file(package.string() + ".minisig"));
        });
    }

    // A fresh installation of 3.11.0 in a folder of its own.
    static fs::path install_old(const std::string& name) {
        const fs::path app = dir / "installs" / name / "CorvaneSync";
        // The parent folder is private to this installation and emptied first. The updater works
        // beside the installation, so tests can list the parent to find what it left there.
        fs::remove_all(app.parent_path());
        write_file(app / "CorvaneSync", program("3.11.0"), fs::perms::owner_all | fs::perms::group_read |
                                                               fs::perms::group_exec | fs::perms::others_read |
                                                               fs::perms::others_exec);
        // The first line is the version, then comes one path per line, with a slash after folders.
        // An entry missing from this list counts as the user's, and the update would be refused.
        write_file(app / installation_marker, "3.11.0\nCorvaneSync\ndata/\ndata/notes.txt\n");
        write_file(app / "data" / "notes.txt", "kept with the old version\n");
        ::chmod(app.c_str(), 0755);
        ::chmod(app.parent_path().c_str(), 0755);
        return app;
    }

    static Settings settings_for(const std::string& feed_url, const fs::path& installation) {
        Settings s;
        s.endpoint = feed_url;
        // The key is passed as base64 of the complete public key file.
        s.public_key = base64(read_file(dir / "trusted.pub"));
        s.current_version = "3.11.0";
        s.platform = std::string(platform);
        s.installation = installation;
        s.trust.ca_file = (dir / "ca.pem").string();
        return s;
    }

    // Runs the installation's program and returns what it wrote.
    static std::string run_installed(const fs::path& executable) {
        const fs::path marker = dir / "marker";
        // Removed first, so that a program that fails to run reads as an empty string and not as
        // the output of an earlier one.
        fs::remove(marker);
        run("CORVANE_TEST_MARKER=" + quote(marker.string()) + " " + quote(executable.string()) + " --restarted");
        return read_file(marker);
    }
};

TEST_F(UpdateRoad, CheckAndInstallTable) {
    publish("valid", "3.12.0");
    publish("same", "3.11.0");
    publish("older", "3.10.2");
    // A pre-release sorts before its release, so 3.11.0-rc.1 is older than the installed 3.11.0,
    // while 3.12.0-beta.1 below is newer.
    publish("pre-of-current", "3.11.0-rc.1");
    publish("beta", "3.12.0-beta.1");
    write_file(dir / "www/malformed/update.json", R"({"version": "3.12.0", "packages": )");
    publish("other-platform", "3.12.0", "trusted", "darwin-aarch64");

    publish("unsigned", "3.12.0");
    edit_entry("unsigned/update.json", [](json::object& e) { e.erase("signature"); });
    publish("not-base64", "3.12.0");
    edit_entry("not-base64/update.json", [](json::object& e) { e["signature"] = "not base64 at all!"; });
    publish("stranger", "3.12.0", "stranger");

    publish("tampered-package", "3.12.0");
    {
        std::string bytes = read_file(package_of("tampered-package", "3.12.0"));
        // Flips a single bit in the middle. The length stays the same, so the size gives nothing
        // away.
        bytes[bytes.size() / 2] ^= 0x20;
        write_file(package_of("tampered-package", "3.12.0"), bytes);
    }
    publish("tampered-comment", "3.12.0");
    edit_entry("tampered-comment/update.json", [](json::object& e) {
        std::string text = read_file(package_of("tampered-comment", "3.12.0").string() + ".minisig");
        // Finds the first digit of the timestamp in the trusted comment. The next line swaps it
        // for another digit, 1 for 2 or 9 for 1, so the comment keeps its form and just its
        // signature stops matching.
        const std::size_t at = text.find("timestamp:") + std::string_view("timestamp:").size();
        text[at] = text[at] == '9' ? '1' : static_cast<char>(text[at] + 1);
        e["signature"] = base64(text);
    });
    // A genuine 3.11.5 package and signature offered as 3.12.0.
    publish("replayed", "3.12.0");
    publish("replayed-old", "3.11.5");
    edit_entry("replayed/update.json", [](json::object& e) {
        json::value old = json::parse(read_file(dir / "www/replayed-old/update.json"));
        // Takes over the old entry whole, so address and signature fit each other and the package.
        // Only the feed's version claims 3.12.0.
        e = old.at("packages").at(platform).as_object();
    });

    publish("no-archive", "3.12.0");
    // Replaced and then signed again, so the signature holds and the refusal has to come from
    // unpacking.
    write_file(package_of("no-archive", "3.12.0"), "these bytes are signed but are no archive\n");
    sign_into("no-archive/update.json", package_of("no-archive", "3.12.0"));
    publish("no-program", "3.12.0");
    {
        const fs::path stage = dir / "stage-no-program";
        // The folder has a valid marker but no program, which makes the archive well formed and
        // still incomplete.
        write_file(stage / "CorvaneSync-3.12.0" / installation_marker, "3.12.0\n");
        run("tar -C " + quote(stage.string()) + " -czf " + quote(package_of("no-program", "3.12.0").string()) +
            " CorvaneSync-3.12.0");
    }
    sign_into("no-program/update.json", package_of("no-program", "3.12.0"));
    // The old layout, entries at the archive's top level: unpacked by hand it
    // makes no folder of its own, so no package has it.
    publish("flat", "3.12.0");
    {
        const fs::path stage = dir / "stage-flat";
        write_file(stage / "CorvaneSync", program("3.12.0"), fs::perms::owner_all);
        write_file(stage / installation_marker, "3.12.0\nCorvaneSync\n");
        run("tar -C " + quote(stage.string()) + " -czf " + quote(package_of("flat", "3.12.0").string()) +
            " CorvaneSync " + std::string(installation_marker));
    }
    sign_into("flat/update.json", package_of("flat", "3.12.0"));
    publish("package-gone", "3.12.0");
    // The entry keeps its signature, so the check makes an offer and the failure appears during
    // the download.
    edit_entry("package-gone/update.json", [](json::object& e) { e["url"] = url("status/404"); });
    publish("legacy", "3.12.0");
    // The -l flag asks minisign for its legacy signature, made over the file itself and not over a
    // hash of it. The table expects it to install.
    sign_into("legacy/update.json", package_of("legacy", "3.12.0"), "-l");

    // Empty strings stand for "does not happen". With both check_error and offered empty, the
    // check succeeds and finds nothing to offer.
    struct Row {
        std::string name;
        std::string endpoint;
        std::string check_error;    // empty: the check succeeds
        std::string offered;        // empty: no offer
        std::string install_error;  // empty: installs `offered`
        std::optional<std::string> ca_file = std::nullopt;
    };
    const std::string other_ca = (dir / "other-ca.pem").string();
    // The same feed and port as the valid row, so the scheme is the one thing that differs.
    const std::string plain = "http://127.0.0.1:" + std::to_string(port) + "/valid/update.json";
    const std::string by_name = "https://localhost:" + std::to_string(port) + "/valid/update.json";
    const std::vector<Row> rows = {
        {"same version", url("same/update.json"), "", "", ""},
        {"older version is no downgrade", url("older/update.json"), "", "", ""},
        {"pre-release of the current version", url("pre-of-current/update.json"), "", "", ""},
        {"malformed feed", url("malformed/update.json"), std::string(feed_text::unreadable), "", ""},
        {"no package for this platform", url("other-platform/update.json"),
         "Version 3.12.0 has no package for linux-x86_64.", "", ""},
        {"feed not found", url("status/404"), "The update server answered with status 404.", "", ""},
        {"server error", url("status/500"), "The update server answered with status 500.", "", ""},
        {"certificate from an unknown authority", url("valid/update.json"), std::string(fetch_text_of::untrusted), "",
         "", other_ca},
        {"certificate for another name", by_name, std::string(fetch_text_of::untrusted), "", ""},
        {"plain HTTP feed", plain, std::string(fetch_text_of::not_https), "", ""},
        {"redirect to plain HTTP", url("to-plain/valid/update.json"),
         std::string(fetch_text_of::insecure_redirect), "", ""},
        // Decided before the user is asked.
        {"signature missing", url("unsigned/update.json"), std::string(updater_text::unsigned_package), "", ""},
        {"signature not base64", url("not-base64/update.json"), "", "3.12.0",
         std::string(signature_text::unreadable)},
        {"signed with another key", url("stranger/update.json"), "", "3.12.0",
         std::string(signature_text::other_key)},
        {"tampered package", url("tampered-package/update.json"), "", "3.12.0",
         std::string(signature_text::package_altered)},
        {"tampered trusted comment", url("tampered-comment/update.json"), "", "3.12.0",
         std::string(signature_text::comment_altered)},
        {"older package replayed as newer", url("replayed/update.json"), "", "3.12.0",
         std::string(signature_text::other_file)},
        {"signed bytes that are no archive", url("no-archive/update.json"), "", "3.12.0",
         std::string(install_text::bad_package)},
        {"archive without the program", url("no-program/update.json"), "", "3.12.0",
         std::string(install_text::incomplete_package)},
        {"archive without a folder of its own", url("flat/update.json"), "", "3.12.0",
         std::string(install_text::bad_package)},
        {"package missing on the server", url("package-gone/update.json"), "", "3.12.0",
         "The update server answered with status 404."},
        {"legacy signature", url("legacy/update.json"), "", "3.12.0", ""},
        {"newer pre-release", url("beta/update.json"), "", "3.12.0-beta.1", ""},
        {"redirect to HTTPS", url("to-https/valid/update.json"), "", "3.12.0", ""},
        {"valid", url("valid/update.json"), "", "3.12.0", ""},
    };

    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path app = install_old("row" + std::to_string(++n));
        const auto before = snapshot(app);
        Settings settings = settings_for(row.endpoint, app);
        // Replaces the test authority with one that did not issue the server's certificate.
        if (row.ca_file) settings.trust.ca_file = row.ca_file;
        Updater updater(std::move(settings));

        auto offer = updater.check();
        if (!row.check_error.empty()) {
            EXPECT_EQ(error_of(offer), row.check_error);
            continue;
        }
        ASSERT_TRUE(offer) << offer.error().message();
        if (row.offered.empty()) {
            // The result has two layers: the outer one is the error, the inner one says whether
            // there is an offer. Installing without an offer must give its own error.
            EXPECT_FALSE(*offer);
            EXPECT_EQ(error_of(updater.download_and_install({})), updater_text::no_offer);
            continue;
        }
        ASSERT_TRUE(*offer);
        EXPECT_EQ((*offer)->version, row.offered);
        EXPECT_EQ((*offer)->current_version, "3.11.0");
        EXPECT_EQ((*offer)->body, "Faster scans");

        auto installed = updater.download_and_install({});
        if (!row.install_error.empty()) {
            // A refused install must leave names, modes and contents exactly as they were.
            EXPECT_EQ(error_of(installed), row.install_error);
            EXPECT_EQ(snapshot(app), before);
        } else {
            ASSERT_TRUE(installed) << installed.error().message();
            // Run before started_once, which then removes the previous version kept beside the
            // installation. Without that call the list of names below would hold a second folder.
            EXPECT_EQ(run_installed(app / executable_name), row.offered + " --restarted\n");
            started_once(app);
        }
        // Nothing is left beside the installation: no download, no half-unpacked folder.
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
    }
}

TEST_F(UpdateRoad, InstallSwapsKeepsThePreviousVersionAndReportsProgress) {
    publish("valid", "3.12.0");
    const fs::path app = install_old("success");
    const auto before = snapshot(app);
    Updater updater(settings_for(url("valid/update.json"), app));
    // value_or turns a failed check into "no offer", so this one line covers both.
    ASSERT_TRUE(updater.check().value_or(std::nullopt));

    std::vector<std::string> events;
    std::uint64_t announced = 0, received = 0;
    auto installed = updater.download_and_install([&](const ProgressEvent& e) {
        events.push_back(progress_json(e));
        // A missing length counts as 0 and then fails the comparison with the package size.
        if (e.kind == ProgressEvent::Kind::started) announced = e.length.value_or(0);
        if (e.kind == ProgressEvent::Kind::progress) received += *e.length;
    });
    ASSERT_TRUE(installed) << installed.error().message();

    const auto package_size = fs::file_size(package_of("valid", "3.12.0"));
    EXPECT_EQ(announced, package_size);
    // The progress events carry chunk lengths, not running totals, so their sum has to equal the
    // package size.
    EXPECT_EQ(received, package_size);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":)" + std::to_string(package_size) + "}}");
    // rfind with position 0 matches at the very start or not at all, which makes this a prefix
    // test. The chunk length itself may vary.
    EXPECT_EQ(events[1].rfind(R"({"event":"Progress","data":{"chunkLength":)", 0), 0u);
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");

    // The new program runs from the installation's own path; the old folder
    // waits beside it, untouched, until the new version has started.
    EXPECT_EQ(updater.executable(), app / executable_name);
    EXPECT_EQ(run_installed(updater.executable()), "3.12.0 --restarted\n");
    // The marker lists what this install put there.
    EXPECT_EQ(read_file(app / installation_marker), "3.12.0\nCorvaneSync\n");
    // The old version's data folder is gone because the folders are exchanged as a whole, not
    // merged.
    EXPECT_FALSE(fs::exists(app / "data"));
    EXPECT_EQ(snapshot(previous_folder(app)), before);
    started_once(app);
    EXPECT_FALSE(fs::exists(previous_folder(app)));
    // The offer is used up.
    EXPECT_EQ(error_of(updater.download_and_install({})), updater_text::no_offer);
}

TEST_F(UpdateRoad, FailureAtEachInstallStepLeavesTheOldInstallation) {
    publish("valid", "3.12.0");
    for (InstallStep failing : {InstallStep::unpack, InstallStep::check, InstallStep::swap, InstallStep::keep_previous}) {
        SCOPED_TRACE(static_cast<int>(failing));
        const fs::path app = install_old("step" + std::to_string(static_cast<int>(failing)));
        const auto before = snapshot(app);
        Settings settings = settings_for(url("valid/update.json"), app);
        std::vector<InstallStep> reached;
        // The hook is called on reaching a step, and its error stops the install there. Its text
        // must come through unchanged.
        settings.install_hook = [&](InstallStep step) -> Result<void> {
            reached.push_back(step);
            if (step == failing) return std::unexpected(Error("the disk gave up"));
            return {};
        };
        Updater updater(std::move(settings));
        ASSERT_TRUE(updater.check().value_or(std::nullopt));
        EXPECT_EQ(error_of(updater.download_and_install({})), "the disk gave up");
        // The failing step must be the last one reached, so no later step ran after the error.
        EXPECT_EQ(reached.back(), failing);
        EXPECT_EQ(snapshot(app), before);
        EXPECT_EQ(run_installed(app / executable_name), "3.11.0 --restarted\n");
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
    }
}

TEST_F(UpdateRoad, InstallationTheUserCannotWriteIsRefusedBeforeDownloading) {
    publish("valid", "3.12.0");
    const fs::path app = install_old("read-only");
    const auto before = snapshot(app);
    Updater updater(settings_for(url("valid/update.json"), app));
    ASSERT_TRUE(updater.check().value_or(std::nullopt));

    // Root writes anywhere, so the attempt is made as an unprivileged user;
    // others make the folders read-only.
    pid_t child = ::fork();
    // The attempt runs in a child process because dropping privileges can't be undone, and the
    // test process still needs its own.
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0) {
            // The group goes first: once the user is dropped, the process may no longer change its
            // group. Setting the real, effective and saved ids together leaves no way back.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        } else {
            ::chmod(app.c_str(), 0555);
            ::chmod(app.parent_path().c_str(), 0555);
        }
        // Expectations recorded in the child would be lost with it, so it answers through its exit
        // code: 0 for the right refusal, 1 for another result, 2 if it could not drop its
        // privileges.
        auto r = updater.download_and_install({});
        ::_exit(!r && r.error().message() == install_text::read_only ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(app.c_str(), 0755);
    ::chmod(app.parent_path().c_str(), 0755);
    // The exit status has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the refusal did not say that the folder is read-only";
    EXPECT_EQ(snapshot(app), before);
    EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
}

// A server that trickles a byte now and then passes any minimum speed a real
// slow connection needs; the deadlines stop it. A length over the cap is
// refused before a byte is written.
TEST_F(UpdateRoad, TricklingAndOversizedAnswersAreStopped) {
    publish("valid", "3.12.0");
    {
        Settings settings = settings_for(url("trickle/update.json"), install_old("trickle-feed"));
        // Shortened so that the test need not wait long for the deadline.
        settings.feed_pace.deadline = std::chrono::milliseconds(800);
        EXPECT_EQ(error_of(Updater(std::move(settings)).check()), fetch_text_of::too_slow);
    }
    const std::pair<const char*, std::string_view> packages[] = {
        {"trickle/package.tar.gz", fetch_text_of::too_slow},
        {"huge/package.tar.gz", fetch_text_of::too_large},
    };
    int n = 0;
    for (const auto& [where, refusal] : packages) {
        SCOPED_TRACE(where);
        publish("paced" + std::to_string(++n), "3.12.0");
        edit_entry("paced" + std::to_string(n) + "/update.json", [&](json::object& e) { e["url"] = url(where); });
        const fs::path app = install_old(std::string("paced-") + std::to_string(n));
        const auto before = snapshot(app);
        Settings settings = settings_for(url("paced" + std::to_string(n) + "/update.json"), app);
        // A megabyte at ten megabytes a second, plus the deadline: a second.
        settings.package_pace = {.deadline = std::chrono::milliseconds(900), .bytes_per_second = 10'000'000};
        Updater updater(std::move(settings));
        ASSERT_TRUE(updater.check().value_or(std::nullopt));
        // Sums the chunks reported as received. The oversized package must be refused on its
        // announced length, so there the sum stays 0.
        std::uint64_t written = 0;
        EXPECT_EQ(error_of(updater.download_and_install([&](const ProgressEvent& e) {
                      if (e.kind == ProgressEvent::Kind::progress) written += e.length.value_or(0);
                  })),
                  refusal);
        if (refusal == fetch_text_of::too_large) {
            EXPECT_EQ(written, 0u);
        }
        EXPECT_EQ(snapshot(app), before);
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
    }
}

// Even a correctly signed package is tamed: no set-id program or folder
// others may write, no link out of the installation, no unpacking past a
// size any version needs.
TEST_F(UpdateRoad, SignedPackagesThatOverreachAreTamedOrRefused) {
    // A package of the stage's folder "CorvaneSync-3.12.0", signed, offered
    // in feed `sub`.
    // `members`: what tar is told to pack, the whole folder by default.
    auto package = [](const std::string& sub, const std::function<void(const fs::path&)>& fill,
                      const std::string& members = "CorvaneSync-3.12.0") {
        // Publishing gives a complete feed with notes and an entry for the platform. The archive
        // is then replaced and signed again, so the signature is good and the contents alone
        // decide.
        publish(sub, "3.12.0");
        const fs::path stage = dir / ("stage-" + sub);
        fs::remove_all(stage);
        const fs::path top = stage / "CorvaneSync-3.12.0";
        write_file(top / "CorvaneSync", program("3.12.0"), fs::perms::owner_all);
        write_file(top / installation_marker, "3.12.0\nCorvaneSync\n");
        // Runs after the standard files exist, so it can change their modes as well as add
        // entries. The marker is not extended to match.
        fill(top);
        // members stays unquoted because it may hold several names and options for tar.
        run("tar -C " + quote(stage.string()) + " -czf " + quote(package_of(sub, "3.12.0").string()) + " " + members);
        sign_into(sub + "/update.json", package_of(sub, "3.12.0"));
        return url(sub + "/update.json");
    };
    // Mode 06777 is set-user-id plus set-group-id with everything open to everyone.
    const std::string setid = package("setid", [](const fs::path& top) {
        fs::create_directories(top / "share");
        ::chmod((top / "CorvaneSync").c_str(), 06777);
        ::chmod((top / "share").c_str(), 0777);
    });
    const std::string absolute_link = package("link-out", [](const fs::path& top) {
        fs::create_directories(top / "share");
        fs::create_symlink("/etc", top / "share" / "etc");
    });
    const std::string climbing_link = package("link-up", [](const fs::path& top) {
        fs::create_directories(top / "share");
        // From share, the first .. reaches the package's own folder and the second leaves it.
        fs::create_symlink("../../secrets", top / "share" / "up");
    });
    // Each link reads as staying inside; followed one through the other, the
    // second lands two folders above the installation.
    const std::string chained_links = package("link-chain", [](const fs::path& top) {
        // s points to its own folder, so s/s is still the top. Counting names, s/s/../.. goes two
        // down and two up and seems to end where it began; followed for real, both steps up start
        // from the top.
        fs::create_symlink(".", top / "s");
        fs::create_symlink("s/s/../..", top / "up");
    });
    const std::string inner_link = package("link-in", [](const fs::path& top) {
        fs::create_directories(top / "share");
        // From share, one .. leads back to the package's folder, so this target stays inside and
        // must be accepted.
        fs::create_symlink("../CorvaneSync", top / "share" / "program");
    });
    // Packed from file names alone, as tar does when it is given them: no
    // entries for the folders on their way.
    const std::string no_folder_entries = package(
        "files-only",
        [](const fs::path& top) { write_file(top / "share" / "applications" / "corvane-sync.desktop", "[Desktop Entry]\n"); },
        "--no-recursion CorvaneSync-3.12.0/CorvaneSync CorvaneSync-3.12.0/" + std::string(installation_marker) +
            " CorvaneSync-3.12.0/share/applications/corvane-sync.desktop");
    const std::string folder_link = package("folder-link", [](const fs::path& top) {
        write_file(top / "share" / "notes.txt", "notes\n");
        fs::create_symlink("share", top / "docs");
    });
    const std::string bomb = package("bomb", [](const fs::path& top) {
        // Three MiB of zeros compress to a few KiB, so the download looks harmless. The size shows
        // only while unpacking.
        write_file(top / "padding.bin", std::string(3 * 1024 * 1024, '\0'));
    });

    struct Case {
        const char* name;
        std::string feed;
        std::string_view error;  // empty: installs
    };
    const Case cases[] = {
        {"set-id bits and open folders", setid, {}},
        {"a link to an absolute path", absolute_link, install_text::bad_package},
        {"a link that climbs out", climbing_link, install_text::bad_package},
        {"two links that climb out together", chained_links, install_text::bad_package},
        {"a link that stays inside", inner_link, {}},
        {"no entries for its folders", no_folder_entries, {}},
        {"a link to a folder inside", folder_link, {}},
        {"more bytes than a version needs", bomb, install_text::bad_package},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = install_old("tamed" + std::to_string(++n));
        const auto before = snapshot(app);
        Settings settings = settings_for(c.feed, app);
        // 2 MiB is below the 3 MiB of padding and well above what the other cases unpack.
        settings.unpack_limits.bytes = 2 * 1024 * 1024;
        Updater updater(std::move(settings));
        ASSERT_TRUE(updater.check().value_or(std::nullopt));
        auto installed = updater.download_and_install({});
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(installed), c.error);
            EXPECT_EQ(snapshot(app), before);
            EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
            continue;
        }
        ASSERT_TRUE(installed) << installed.error().message();
        for (const auto& e : fs::recursive_directory_iterator(app)) {
            struct stat st{};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            // A link's own mode is not used for access, and on Linux it reads as 0777, so it would
            // fail the next check without meaning anything.
            if (S_ISLNK(st.st_mode)) continue;
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u) << e.path();
        }
        // The installation is the updater's own: everything in it is in its
        // manifest, so the next update is not refused.
        EXPECT_EQ(foreign_entries(app), std::optional(std::vector<std::string>{}));
        started_once(app);
    }
}

// Two installs at once (two windows, or the start-up offer and the menu)
// would exchange the folders twice: the second is refused while the first
// holds the installation.
TEST_F(UpdateRoad, ASecondInstallAtOnceIsRefused) {
    publish("valid", "3.12.0");
    const fs::path app = install_old("locked");
    Updater first(settings_for(url("valid/update.json"), app));
    Updater second(settings_for(url("valid/update.json"), app));
    ASSERT_TRUE(first.check().value_or(std::nullopt));
    ASSERT_TRUE(second.check().value_or(std::nullopt));
    Settings held = settings_for(url("valid/update.json"), app);
    // Optional, so that a hook that was never called can be told apart from a second install that
    // returned.
    std::optional<Result<void>> inner;
    // The second install is called from inside the first, on the same thread. It has to be refused
    // at once, because waiting for the lock would never end.
    held.install_hook = [&](InstallStep step) -> Result<void> {
        // The second asks while the first is unpacking.
        if (step == InstallStep::unpack) inner = second.download_and_install({});
        return {};
    };
    Updater holder(std::move(held));
    ASSERT_TRUE(holder.check().value_or(std::nullopt));
    ASSERT_TRUE(holder.download_and_install({}));
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(error_of(*inner), install_text::another_install);
    EXPECT_EQ(run_installed(app / executable_name), "3.12.0 --restarted\n");
    started_once(app);
    EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
}

// A new version that never gets its page up is undone at the next start; one
// that can't be started at all is undone at once.
TEST_F(UpdateRoad, AnUpdateThatNeverStartsIsRolledBack) {
    publish("valid", "3.12.0");
    for (bool runs_at_all : {true, false}) {
        SCOPED_TRACE(runs_at_all ? "exits before its window" : "can't be executed");
        const fs::path app = install_old(runs_at_all ? "rollback-late" : "rollback-now");
        const auto before = snapshot(app);
        Updater updater(settings_for(url("valid/update.json"), app));
        ASSERT_TRUE(updater.check().value_or(std::nullopt));
        ASSERT_TRUE(updater.download_and_install({}));
        if (runs_at_all) {
            // Both calls get just the path, so the first start must leave a trace on disk. The
            // second finds that started_once was never called and asks for the previous version.
            EXPECT_EQ(on_start(app), StartVerdict::go_on);  // its first start, which dies
            EXPECT_EQ(on_start(app), StartVerdict::start_previous);
        } else {
            EXPECT_TRUE(roll_back(app));
        }
        EXPECT_EQ(snapshot(app), before);
        EXPECT_EQ(run_installed(app / executable_name), "3.11.0 --restarted\n");
        // The note names the version that was undone and is handed out once; the second call finds
        // nothing.
        EXPECT_EQ(take_rollback_note(app), "3.12.0");
        EXPECT_EQ(take_rollback_note(app), std::nullopt);
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
        // A later start goes on as usual.
        EXPECT_EQ(on_start(app), StartVerdict::go_on);
    }
}

// What a cut left beside the installation goes at the next start, and only
// that: a download, a half-unpacked folder, an old version exchanged out
// but never set aside.
TEST(UpdateInstallation, LeftoversOfACutAreCleanedAndNothingElse) {
    const fs::path base = fs::temp_directory_path() / ("corvane-leftovers-" + std::to_string(::getpid()));
    const fs::path app = base / "CorvaneSync";
    write_file(app / "CorvaneSync", "program\n");
    write_file(app / installation_marker, "3.12.0\nCorvaneSync\n");
    write_file(base / ".CorvaneSync.download-a1b2c3", std::string(1000, 'p'));
    // This file marks a folder whose unpacking was not finished, so the folder is deleted. The
    // other incoming folder has an installation marker instead and holds a complete old version,
    // which becomes the previous one.
    write_file(base / ".CorvaneSync.incoming-d4e5f6" / ".corvane-sync.unpacking", "");
    write_file(base / ".CorvaneSync.incoming-d4e5f6" / "CorvaneSync", "half\n");
    write_file(base / ".CorvaneSync.incoming-g7h8i9" / "CorvaneSync", "old program\n");
    write_file(base / ".CorvaneSync.incoming-g7h8i9" / installation_marker, "3.11.0\nCorvaneSync\n");
    write_file(base / "holiday.jpg", "the user's\n");
    // Shares the updater's prefix but not the form of its names, so it has to stay.
    write_file(base / ".CorvaneSync.notes", "not one of ours\n");
    clean_leftovers(app);
    EXPECT_EQ(names_in(base), (std::vector<std::string>{".CorvaneSync.notes", ".CorvaneSync.previous", "CorvaneSync",
                                                        "holiday.jpg"}));
    EXPECT_EQ(read_file(previous_folder(app) / "CorvaneSync"), "old program\n");
    fs::remove_all(base);
}

// A release unpacked straight into a folder full of the user's files (their
// Downloads) makes that folder the installation: replacing it would take
// every file with it. Refused before it is offered.
TEST_F(UpdateRoad, AFolderHoldingOtherFilesIsNeverReplaced) {
    publish("valid", "3.12.0");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> add;
    };
    // Each case adds one entry that the marker does not list. An empty folder is enough, and so is
    // a stray file inside a folder that is listed.
    const Case cases[] = {
        {"a file", [](const fs::path& app) { write_file(app / "holiday.jpg", "the user's picture\n"); }},
        {"a folder", [](const fs::path& app) { fs::create_directories(app / "Music"); }},
        {"a file in a listed folder", [](const fs::path& app) { write_file(app / "data" / "mine.txt", "mine\n"); }},
        {"a link", [](const fs::path& app) { fs::create_symlink("/etc", app / "config"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = install_old(std::string("shared-") + c.name);
        c.add(app);
        // Taken after the addition, so the comparison below covers the user's entry too.
        const auto before = snapshot(app);
        Updater updater(settings_for(url("valid/update.json"), app));
        // Not even offered: the user is never asked about an update that
        // can't be installed here.
        EXPECT_EQ(error_of(updater.check()), install_text::shared_folder);
        EXPECT_EQ(error_of(updater.download_and_install({})), updater_text::no_offer);
        EXPECT_EQ(snapshot(app), before);
        EXPECT_EQ(names_in(app.parent_path()), std::vector<std::string>{"CorvaneSync"});
    }
}

// Removing the previous version takes what its package put there and
// nothing else.
TEST(UpdateInstallation, ForgettingThePreviousVersionTakesOnlyItsOwnFiles) {
    const fs::path base = fs::temp_directory_path() / ("corvane-previous-" + std::to_string(::getpid()));
    const fs::path app = base / "CorvaneSync";
    const fs::path previous = previous_folder(app);
    write_file(previous / "CorvaneSync", "old program\n");
    write_file(previous / "share" / "icon.png", "icon\n");
    write_file(previous / installation_marker, "3.11.0\nCorvaneSync\nshare/\nshare/icon.png\n");
    // Not in the marker. It must survive, and so must the share folder around it, although the
    // marker lists that folder.
    write_file(previous / "share" / "letter.txt", "the user's letter\n");
    forget_previous(app);
    EXPECT_EQ(read_file(previous / "share" / "letter.txt"), "the user's letter\n");
    EXPECT_FALSE(fs::exists(previous / "CorvaneSync"));
    EXPECT_FALSE(fs::exists(previous / "share" / "icon.png"));
    fs::remove(previous / "share" / "letter.txt");
    // With only its own files it goes entirely; without a list nothing goes.
    write_file(previous / "CorvaneSync", "old program\n");
    // share/ is still there from the first round, now without the letter. It is listed, so it goes
    // too and the whole folder can disappear.
    write_file(previous / installation_marker, "3.11.0\nCorvaneSync\nshare/\n");
    forget_previous(app);
    EXPECT_FALSE(fs::exists(previous));
    write_file(previous / "CorvaneSync", "old program\n");
    // Only the version line is left. With no list of paths nothing counts as the package's own, so
    // even the program stays.
    write_file(previous / installation_marker, "3.11.0\n");
    forget_previous(app);
    EXPECT_TRUE(fs::exists(previous / "CorvaneSync"));
    fs::remove_all(base);
}

TEST(UpdateInstallation, SystemFoldersAndUnmarkedFoldersAreNeverReplaced) {
    EXPECT_EQ(error_of(check_updatable("/usr/bin")), install_text::package_manager);
    EXPECT_EQ(error_of(check_updatable("/usr/lib/corvane-sync")), install_text::package_manager);
    // A writable folder without the marker (a build tree, ~/bin).
    const fs::path plain = fs::temp_directory_path() / ("corvane-unmarked-" + std::to_string(::getpid()));
    fs::create_directories(plain);
    EXPECT_EQ(error_of(check_updatable(plain)), install_text::not_installed);
    EXPECT_FALSE(is_packaged(plain));
    EXPECT_TRUE(is_packaged("/usr/bin"));
    // A marker that lists nothing can't tell our files from the user's.
    std::ofstream(plain / installation_marker) << "3.11.0\n";
    // The marker's presence is enough for is_packaged, while check_updatable also wants it to list
    // something.
    EXPECT_TRUE(is_packaged(plain));
    EXPECT_EQ(error_of(check_updatable(plain)), install_text::shared_folder);
    std::ofstream(plain / installation_marker) << "3.11.0\nCorvaneSync\n";
    EXPECT_TRUE(check_updatable(plain));
    // A program still running from the folder an install moved aside.
    const fs::path aside = previous_folder(plain);
    // The contents still pass the check above. The folder's new name alone makes it a superseded
    // version.
    fs::rename(plain, aside);
    EXPECT_EQ(error_of(check_updatable(aside)), install_text::superseded);
    Settings settings;
    // Nothing is expected to answer on this port. Getting the superseded error and not a
    // connection error shows that the folder is judged before the feed is fetched.
    settings.endpoint = "https://127.0.0.1:1/update.json";
    settings.current_version = "3.11.0";
    settings.installation = aside;
    EXPECT_EQ(error_of(Updater(settings).check()), install_text::superseded);
    fs::remove_all(aside);
}

}  // namespace
}  // namespace corvane_sync::update
