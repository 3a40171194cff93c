// Stands in for the app around a relaunch: remembers the path it was started
// from, holds an inheritable listening socket as the server holds its own,
// prints "ready FD" and, on a line from standard input, starts itself again
// the way the app does after an update.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relaunch.hpp"

int main(int argc, char** argv) {
    const std::string executable = corvane_sync::shell::start_path();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        std::perror("probe: listening socket");
        return 2;
    }
    std::printf("ready %d\n", listener);
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 3;
    const std::string why = corvane_sync::shell::start_again(executable, std::vector<std::string>(argv, argv + argc));
    std::fprintf(stderr, "probe: could not start again: %s\n", why.c_str());
    return 1;
}
