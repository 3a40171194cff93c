/*
 * Reads whole files on a pool of four threads, so that a coroutine awaiting one leaves its own
 * thread free; failures to open, read or allocate come back as an Error in the result.
 */
#include "server/blocking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_sync_server::server {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

namespace {

Result<std::string> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    std::string out;
    struct stat st;
    // The size is only a hint for the allocation: the loop below reads to end of file, so a file
    // that reports size 0 still comes back with its content.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(Error::from_errno(err));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The path is taken by value so that the coroutine frame owns it while it waits for a pool thread.
boost::asio::awaitable<Result<std::string>> read_task(std::string path) { co_return read_whole_file(path); }

}  // namespace

boost::asio::awaitable<Result<std::string>> read_whole_file_blocking(std::string path) {
    try {
        co_return co_await boost::asio::co_spawn(blocking_pool(), read_task(std::move(path)),
                                                 boost::asio::use_awaitable);
    } catch (const std::exception&) {
        co_return std::unexpected(Error("background task failed"));
    }
}

}  // namespace corvane_sync_server::server
