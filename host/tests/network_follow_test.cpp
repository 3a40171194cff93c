// Sharing that follows the network, for real inside a namespace of the
// test's own: the address moves, the link goes down and comes back, a
// VPN-like interface appears, another program holds the port on the new
// address. The page hears each change once it is done and the share moves
// with it; the times from change to serving are printed, not asserted.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "core/bridge.hpp"
#include "console_rig.hpp"
#include "host_support.hpp"
#include "recording_shell.hpp"

using namespace corvane_sync::core;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

bool answers(const std::string& ip) {
    return host_test::run_command({"curl", "-s", "-o", "/dev/null", "--max-time", "1",
                                   "http://" + ip + ":41324/files"})
               .status == 0;
}

// Waits up to 20 s for `condition`; the seconds it took, or -1.
double seconds_until(const std::function<bool()>& condition) {
    const auto began = Clock::now();
    while (!condition()) {
        if (Clock::now() - began > 20s) return -1;
        std::this_thread::yield();
    }
    return std::chrono::duration<double>(Clock::now() - began).count();
}

// The share's states the page heard, in order.
std::vector<std::string> share_states(host_test::RecordingShell& shell) {
    std::vector<std::string> out;
    for (const auto& s : shell.scripts())
        if (s.find("share-changed") != std::string::npos) out.push_back(s);
    return out;
}

bool heard(host_test::RecordingShell& shell, const std::string& part, const std::string& other = "") {
    for (const auto& s : share_states(shell))
        if (s.find(part) != std::string::npos && s.find(other) != std::string::npos) return true;
    return false;
}

void ip(const std::string& args) {
    const int status = std::system(("ip " + args + " 2>/dev/null").c_str());
    if (status != 0) throw std::runtime_error("ip " + args + " failed");
}

// Adds and removes two addresses on en0 as fast as `ip` takes them, for
// `how_long`; the changes made.
long address_storm(std::chrono::seconds how_long) {
    FILE* batch = ::popen("ip -force -batch - >/dev/null 2>&1", "w");
    if (!batch) throw std::runtime_error("could not start ip -batch");
    static constexpr const char* round = "addr add 192.168.77.200/24 dev en0\n"
                                         "addr del 192.168.77.200/24 dev en0\n"
                                         "addr add 10.1.2.3/8 dev en0\n"
                                         "addr del 10.1.2.3/8 dev en0\n";
    long changes = 0;
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        for (int i = 0; i < 100; ++i) std::fputs(round, batch);
        changes += 400;
    }
    if (::pclose(batch) != 0) throw std::runtime_error("ip -batch failed");
    return changes;
}

// The notices the system dropped for want of room on the route sockets that
// listen to changes (any group), as this namespace's netlink table counts
// them.
long dropped_change_notices() {
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the heading
    long dropped = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socket, groups;
        long protocol, port, rmem, wmem, dump, locks, drops;
        if (fields >> socket >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops &&
            protocol == 0 && groups != "00000000") {
            dropped += drops;
        }
    }
    return dropped;
}

// Keeps all `threads` of the app's runtime busy until `release` is ready, as
// a machine under load does: the app falls behind on what it watches.
void hold_runtime(boost::asio::any_io_executor runtime, int threads, std::shared_future<void> release) {
    auto held = std::make_shared<std::latch>(threads);
    for (int i = 0; i < threads; ++i) {
        boost::asio::post(runtime, [held, release] {
            held->count_down();
            release.wait();
        });
    }
    held->wait();
}

class FollowTheNetwork : public host_test::InNamespace {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InNamespace::SetUp());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ns.link("en0", "192.168.50.20/24"));
    }
};

TEST_F(FollowTheNetwork, TheShareMovesWithTheAddressAndComesBack) {
    host_test::TempDir library;
    library.file("Alpha/one.mp3", "1");
    library.file("Beta/two.mp3", "2");
    const std::string got = ns.run_inside([&] {
        std::string out;
        host_test::Runtime runtime(2);
        host_test::RecordingShell shell;
        {
            host_test::Console console(shell, runtime.executor());
            Bridge& bridge = *console.bridge;
            if (!console.sharing.follow_network()) return std::string("no way to follow the network");
            bridge.on_message(R"({"cmd":"bridge.ready"})");
            bridge.on_message(R"({"id":1,"cmd":"set_paths","args":{"path":")" + library.str() +
                              R"(","selectedRoots":["Alpha/"]}})");
            out += "serving on .20: " + std::to_string(seconds_until([] { return answers("192.168.50.20"); }) >= 0) + "\n";

            // A new lease: the address moves.
            ip("addr del 192.168.50.20/24 dev en0");
            ip("addr add 192.168.50.30/24 dev en0");
            const double moved = seconds_until([] { return answers("192.168.50.30"); });
            std::printf("address moved: serving on the new address after %.2f s\n", moved);
            std::fflush(stdout);
            out += "serving on .30: " + std::to_string(moved >= 0) + "\n";
            out += "old address answers: " + std::to_string(answers("192.168.50.20")) + "\n";
            out += "page heard .30: " +
                   std::to_string(heard(shell, R"("phase":"serving","address":"192.168.50.30")")) + "\n";
            auto listing = host_test::run_command({"curl", "-s", "http://192.168.50.30:41324/files"});
            out += "same selection: " + std::to_string(listing.output.find("Alpha/one.mp3") != std::string::npos &&
                                                       listing.output.find("Beta") == std::string::npos) + "\n";

            // A VPN comes up: the address to serve on stays, so nothing is
            // said; the next thing the page hears is the cable being pulled.
            const auto address_events = [&] { return share_states(shell).size(); };
            const std::size_t before = address_events();
            ip("link add utun4 type veth peer name utun4p");
            ip("addr add 10.8.0.2/24 dev utun4");
            ip("link set utun4 up");
            ip("link set utun4p up");
            out += "serving with the VPN up: " + std::to_string(answers("192.168.50.30")) + "\n";

            // The cable is pulled, then plugged back.
            ip("link set en0 down");
            out += "page heard no address: " +
                   std::to_string(seconds_until([&] {
                       return heard(shell, R"("phase":"notSharing","address":null)");
                   }) >= 0) + "\n";
            out += "events since the VPN: " + std::to_string(address_events() - before) + "\n";
            out += "down answers: " + std::to_string(answers("192.168.50.30")) + "\n";
            ip("link set en0 up");
            const double back = seconds_until([] { return answers("192.168.50.30"); });
            std::printf("link back up: serving again after %.2f s\n", back);
            std::fflush(stdout);
            out += "serving again: " + std::to_string(back >= 0) + "\n";
        }
        return out;
    }, 120'000);
    EXPECT_EQ(got,
              "serving on .20: 1\n"
              "serving on .30: 1\n"
              "old address answers: 0\n"
              "page heard .30: 1\n"
              "same selection: 1\n"
              "serving with the VPN up: 1\n"
              "page heard no address: 1\n"
              "events since the VPN: 1\n"
              "down answers: 0\n"
              "serving again: 1\n");
}

// A storm of address changes, thousands a second, while the app is too busy
// to read them: more than the system keeps for the watch, so notices are
// dropped. The watch looks at the address again and keeps watching, so a
// real move afterwards is followed.
TEST_F(FollowTheNetwork, AStormOfChangesDoesNotStopTheWatch) {
    host_test::TempDir library;
    library.file("Alpha/one.mp3", "1");
    const std::string got = ns.run_inside([&] {
        std::string out;
        host_test::Runtime runtime(2);
        host_test::RecordingShell shell;
        host_test::Console console(shell, runtime.executor());
        Bridge& bridge = *console.bridge;
        if (!console.sharing.follow_network()) return std::string("no way to follow the network");
        bridge.on_message(R"({"cmd":"bridge.ready"})");
        bridge.on_message(R"({"id":1,"cmd":"set_paths","args":{"path":")" + library.str() +
                          R"(","selectedRoots":[]}})");
        out += "serving on .20: " + std::to_string(seconds_until([] { return answers("192.168.50.20"); }) >= 0) + "\n";

        std::promise<void> busy_until;
        hold_runtime(runtime.executor(), 2, busy_until.get_future().share());
        const long changes = address_storm(5s);
        const long dropped = dropped_change_notices();
        busy_until.set_value();
        std::printf("address storm: %ld changes in 5 s, %ld change notices dropped\n", changes, dropped);
        std::fflush(stdout);
        out += "notices dropped: " + std::to_string(dropped > 0) + "\n";

        ip("addr del 192.168.50.20/24 dev en0");
        ip("addr add 192.168.50.30/24 dev en0");
        const double moved = seconds_until([] { return answers("192.168.50.30"); });
        std::printf("after the storm: serving on the new address after %.2f s\n", moved);
        std::fflush(stdout);
        out += "serving on .30: " + std::to_string(moved >= 0) + "\n";
        return out;
    }, 90'000);
    EXPECT_EQ(got,
              "serving on .20: 1\n"
              "notices dropped: 1\n"
              "serving on .30: 1\n");
}

// Another program holds the port on the address the network moves to: the
// page never hears that the share serves there, it hears why not; once the
// port is free it hears the share serves again.
TEST_F(FollowTheNetwork, APortHeldOnTheNewAddressIsSaidUntilItIsFree) {
    host_test::TempDir library;
    library.file("Alpha/one.mp3", "1");
    const std::string got = ns.run_inside([&] {
        std::string out;
        host_test::Runtime runtime(2);
        host_test::RecordingShell shell;
        corvane_sync::share::ShareSettings settings;
        settings.ready_wait = 1s;
        host_test::Console console(shell, runtime.executor(), settings);
        Bridge& bridge = *console.bridge;
        if (!console.sharing.follow_network()) return std::string("no way to follow the network");
        bridge.on_message(R"({"cmd":"bridge.ready"})");
        bridge.on_message(R"({"id":1,"cmd":"set_paths","args":{"path":")" + library.str() +
                          R"(","selectedRoots":[]}})");
        out += "serving on .20: " + std::to_string(seconds_until([] { return answers("192.168.50.20"); }) >= 0) + "\n";

        // The other program binds the new address before it exists.
        const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(blocker, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(41324);
        ::inet_pton(AF_INET, "192.168.50.30", &at.sin_addr);
        if (::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(blocker, 1) != 0)
            return std::string("could not hold the port");
        ip("addr del 192.168.50.20/24 dev en0");
        ip("addr add 192.168.50.30/24 dev en0");
        out += "page heard why: " + std::to_string(seconds_until([&] {
                   return heard(shell, R"("phase":"notSharing","address":"192.168.50.30")",
                                "because another program is using that port");
               }) >= 0) + "\n";
        out += "page heard serving on .30 meanwhile: " +
               std::to_string(heard(shell, R"("phase":"serving","address":"192.168.50.30")")) + "\n";
        ::close(blocker);
        const double back = seconds_until([&] { return heard(shell, R"("phase":"serving","address":"192.168.50.30")"); });
        std::printf("port free: the page heard the share serves again after %.2f s\n", back);
        out += "page heard serving again: " + std::to_string(back >= 0) + "\n";
        out += "serving on .30: " + std::to_string(answers("192.168.50.30")) + "\n";
        return out;
    }, 60'000);
    EXPECT_EQ(got,
              "serving on .20: 1\n"
              "page heard why: 1\n"
              "page heard serving on .30 meanwhile: 0\n"
              "page heard serving again: 1\n"
              "serving on .30: 1\n");
}

// With no folder chosen an address move shares nothing: the page hears the
// new address with nothing served.
TEST_F(FollowTheNetwork, AMoveWithNoFolderSharesNothing) {
    const std::string got = ns.run_inside([&] {
        std::string out;
        host_test::Runtime runtime(2);
        host_test::RecordingShell shell;
        host_test::Console console(shell, runtime.executor());
        console.bridge->on_message(R"({"cmd":"bridge.ready"})");
        if (!console.sharing.follow_network()) return std::string("no way to follow the network");
        ip("addr del 192.168.50.20/24 dev en0");
        ip("addr add 192.168.50.30/24 dev en0");
        out += "page heard .30: " +
               std::to_string(seconds_until([&] { return heard(shell, R"("phase":"idle","address":"192.168.50.30")"); }) >= 0) +
               "\n";
        out += "anything served: " + std::to_string(heard(shell, R"("phase":"serving")")) + "\n";
        out += "answers on .30: " + std::to_string(answers("192.168.50.30")) + "\n";
        return out;
    }, 30'000);
    EXPECT_EQ(got, "page heard .30: 1\nanything served: 0\nanswers on .30: 0\n");
}

}  // namespace
