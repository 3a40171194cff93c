// Relaunch after an update: the program started again is the one now in the
// installation folder, with the same arguments, and it inherits none of the
// old process's descriptors.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "relaunch.hpp"
#include "update/install.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Runs the hand-over with real processes: the probe starts from the installation folder, the
// folder is updated while it waits, and a line on its standard input then makes it start again.
// The marker file carries the new program's report back.
TEST(Relaunch, StartsTheUpdatedProgramWithTheSameArgumentsAndNoDescriptors) {
    host_test::TempDir temp;
    const fs::path& dir = temp.path();
    const fs::path installation = dir / "Corvane Sync";
    fs::create_directories(installation);
    fs::copy_file(CORVANE_RELAUNCH_PROBE, installation / "CorvaneSync");
    write_file(installation / "corvane-sync.installation", "3.11.0\n", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path marker = dir / "marker";

    int to_probe[2], from_probe[2];
    // Close-on-exec keeps these pipe ends out of the probe. The copies dup2 makes on descriptors 0
    // and 1 lack the flag and so survive the exec.
    ASSERT_EQ(::pipe2(to_probe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_probe, O_CLOEXEC), 0);
    const std::string exe = (installation / "CorvaneSync").string();
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    // If the exec fails, _exit closes the child's pipe ends. The parent closes its own write end
    // as well, so fgets below meets end of file instead of waiting forever.
    if (probe == 0) {
        ::dup2(to_probe[0], 0);
        ::dup2(from_probe[1], 1);
        ::setenv("CORVANE_TEST_MARKER", marker.c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), "first arg", "--flag", nullptr);
        ::_exit(127);
    }
    ::close(to_probe[0]);
    ::close(from_probe[1]);
    FILE* said = ::fdopen(from_probe[0], "r");
    char line[32] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, said)) << "the probe did not start";
    int held = -1;
    // The number is the probe's own descriptor, meaningful only in that process; the script below
    // looks for the same number under its own process id.
    ASSERT_EQ(std::sscanf(line, "ready %d", &held), 1) << line;

    // The update: a package whose program reports its version, its
    // arguments and whether the old process's socket reached it.
    const fs::path stage = dir / "stage" / "CorvaneSync-3.12.0";
    fs::create_directories(stage);
    // printf repeats its format for each argument, so "first arg" and "--flag" become "|first
    // arg|--flag". An argument split at its space would show up as an extra bar.
    write_file(stage / "CorvaneSync",
               "#!/bin/sh\n{ printf '3.12.0'; printf '|%s' \"$@\"; if [ -e /proc/$$/fd/" + std::to_string(held) +
                   " ]; then echo '|held'; else echo '|closed'; fi; } > \"$CORVANE_TEST_MARKER\"\n",
               fs::perms::owner_all);
    write_file(stage / "corvane-sync.installation", "3.12.0\nCorvaneSync\n",
               fs::perms::owner_read | fs::perms::owner_write);
    const fs::path package = dir / "package.tar.gz";
    // The -C option makes the versioned folder the top entry of the archive, without the temporary
    // path above it.
    const std::string tar = "tar -C '" + stage.parent_path().string() + "' -czf '" + package.string() +
                            "' CorvaneSync-3.12.0";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    const int package_fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(package_fd, 0);
    // The probe is still blocked reading its input here, so the program is replaced under a
    // running process.
    auto installed = corvane_sync::update::install_package(package_fd, installation);
    ::close(package_fd);
    ASSERT_TRUE(installed) << installed.error().message();

    // Sent only once the installation has succeeded; earlier, the probe could start the old
    // program again.
    ASSERT_EQ(::write(to_probe[1], "go\n", 3), 3);
    ::close(to_probe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    std::fclose(said);
    // The probe's own main returns only 1, 2 or 3, so a status of 0 means start_again did not come
    // back.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_file(marker), "3.12.0|first arg|--flag|closed\n");
}

// Sockets are recognised by their link text under /proc/self/fd, which has the form
// "socket:[number]".
TEST(Relaunch, TheHandOverLineNamesTheSocketsStillOpen) {
    auto said = [] {
        std::set<std::string> links;
        std::istringstream words(corvane_sync::shell::open_sockets());
        for (std::string w; words >> w;) links.insert(w);
        return links;
    };
    auto link_of = [](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pair[2];
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Read while the descriptors are open, since their entries vanish on close.
    const std::string listener_link = link_of(listener), pair_link = link_of(pair[0]);
    // An ordinary open file gives the check for non-sockets below something to catch.
    const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);

    const auto open = said();
    EXPECT_TRUE(open.contains(listener_link)) << corvane_sync::shell::open_sockets();
    EXPECT_TRUE(open.contains(pair_link));
    for (const auto& w : open) EXPECT_TRUE(w.starts_with("socket:[")) << "not a socket: " << w;

    ::close(listener);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
    const auto after = said();
    // Looks for these two links rather than an empty set, as the test process may hold other
    // sockets.
    EXPECT_FALSE(after.contains(listener_link));
    EXPECT_FALSE(after.contains(pair_link));
}
