/*
 * Hands file bytes to the sender from queued pieces in memory, and fills such pieces with blocking
 * reads that touch no shared state.
 */
#include "server/transport/http2_file_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane_sync_server::server {

std::size_t FileSource::take(std::uint8_t* out, std::size_t size) {
    std::size_t copied = 0;
    while (copied < size && !chunks.empty()) {
        const std::string& front = chunks.front();
        // With pieces of 5 and 10 bytes and `size` 8, the first pass copies 5 and drops that
        // piece, the second copies 3 and leaves `front_used` at 3.
        std::size_t n = std::min(size - copied, front.size() - front_used);
        std::memcpy(out + copied, front.data() + front_used, n);
        copied += n;
        front_used += n;
        taken += n;
        if (front_used == front.size()) {
            chunks.pop_front();
            front_used = 0;
        }
    }
    return copied;
}

ChunkResult read_file_chunk(int fd, std::uint64_t offset, std::size_t size) {
    ChunkResult result;
    result.data.resize(size);
    std::size_t got = 0;
    while (got < size) {
        // A short read continues at `offset + got`; pread leaves the descriptor's own position
        // alone.
        ssize_t n = ::pread(fd, result.data.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The length was promised in the headers already: a file that shrank
        // since it was opened can only end the stream.
        result.error = n < 0 ? errno : -1;
        // A failed read yields no bytes, even if some had arrived.
        result.data.clear();
        break;
    }
    return result;
}

}  // namespace corvane_sync_server::server
