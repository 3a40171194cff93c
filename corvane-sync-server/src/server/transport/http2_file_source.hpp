#pragma once
// A file slice read ahead of the HTTP/2 sender, a chunk at a time, off the
// connection's strand, so that a slow disk holds up only its own stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// The state lives on the connection's strand; only `read_file_chunk` runs
// elsewhere, on values copied out of it.
struct FileSource {
    // Chunks read but not yet handed to the sender.
    static constexpr std::size_t read_ahead = 2;

    explicit FileSource(FileBody b) : body(std::move(b)) {}

    FileBody body;
    std::uint64_t requested = 0;  // bytes of the slice already asked of the disk
    std::deque<std::string> chunks;
    std::size_t front_used = 0;   // bytes of chunks.front() already handed over
    bool reading = false;
    bool deferred = false;        // the sender waits to be resumed
    int error = 0;                // errno of a failed read, or -1 for a file that ended early

    std::uint64_t unrequested() const { return body.length - requested; }
    bool wants_read() const {
        return !reading && error == 0 && unrequested() > 0 && chunks.size() < read_ahead;
    }
    bool drained() const { return chunks.empty() && !reading && unrequested() == 0; }

    // Copies up to `size` bytes into `out`; returns how many (0 when nothing is
    // ready yet).
    std::size_t take(std::uint8_t* out, std::size_t size);
};

struct ChunkResult {
    std::string data;
    int error = 0;  // as FileSource::error
};

// Reads exactly `size` bytes at `offset` with pread; blocking.
ChunkResult read_file_chunk(int fd, std::uint64_t offset, std::size_t size);

}  // namespace corvane_sync_server::server
