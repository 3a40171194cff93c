#pragma once
// Network namespaces made by a test for itself, and running code inside them.
// Nothing here touches the machine's own namespace: links, addresses and
// routes are made with `ip -n NS`, and the code under test runs in a child
// that has joined the namespace.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

struct CommandResult {
    int status = -1;  // exit code, or -1 when it could not run or did not exit
    std::string output;
};

inline CommandResult run_command(const std::vector<std::string>& args) {
    CommandResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        result.output = std::strerror(spawned);
        return result;
    }
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

inline bool ip_available() {
    return run_command({"ip", "-V"}).status == 0;
}

// A network namespace that exists for the life of this object.
class NetNamespace {
public:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    ~NetNamespace() {
        if (created_) run_command({"ip", "netns", "del", name_});
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    CommandResult create() {
        auto result = run_command({"ip", "netns", "add", name_});
        created_ = result.status == 0;
        return result;
    }

    // Runs `ip -n NAME args...` and fails the test when it does not succeed.
    void ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", name_});
        const auto result = run_command(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        ASSERT_EQ(result.status, 0) << line << "\n" << result.output;
    }

    // A veth pair with both ends in the namespace, both up; `name` carries the
    // address. A veth peer has no IPv4 address, so it never becomes a candidate.
    void link(const std::string& name, const std::string& address_with_prefix) const {
        ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
        ip({"addr", "add", address_with_prefix, "dev", name});
        ip({"link", "set", name, "up"});
        ip({"link", "set", name + "p", "up"});
    }

    // Keeps `port` out of the ports the namespace hands to outgoing
    // connections. A client that polls a port nobody listens on walks
    // through the ephemeral ports, and the one equal to the port it calls
    // connects to itself; that connection then holds the port for the
    // minute of its TIME-WAIT, and a server can't listen there.
    void reserve_port(unsigned port) const {
        const auto result = run_command({"ip", "netns", "exec", name_, "sh", "-c",
                                         "echo " + std::to_string(port) +
                                             " > /proc/sys/net/ipv4/ip_local_reserved_ports"});
        ASSERT_EQ(result.status, 0) << "reserving port " << port << ": " << result.output;
    }

    // Runs `body` in a child that has joined the namespace; returns what it
    // printed, or a description of how the child failed (or took longer
    // than `limit_ms`).
    std::string run_inside(const std::function<std::string()>& body, int limit_ms = 10'000) const {
        const std::string path = "/var/run/netns/" + name_;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return "fork failed";
        }
        if (pid == 0) {
            ::close(fds[0]);
            std::string out;
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                out = std::string("setns failed: ") + std::strerror(errno);
            } else {
                try {
                    out = body();
                } catch (const std::exception& e) {
                    out = std::string("exception: ") + e.what();
                }
            }
            const char* p = out.data();
            std::size_t left = out.size();
            while (left > 0) {
                const ssize_t n = ::write(fds[1], p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buffer[256];
        while (true) {
            pollfd pfd{fds[0], POLLIN, 0};
            const int ready = ::poll(&pfd, 1, limit_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ::kill(pid, SIGKILL);
                out = "child timed out";
                break;
            }
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
        return out;
    }

private:
    std::string name_;
    bool created_ = false;
};

}  // namespace test_support
