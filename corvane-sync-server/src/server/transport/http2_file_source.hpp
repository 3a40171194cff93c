#pragma once
// A file slice read ahead of the HTTP/2 sender, a piece at a time, off the
// connection's strand, so that a slow disk holds up only its own stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// The state lives with the session; only `read_file_chunk` runs elsewhere,
// on values copied out of it. How much to read and when is the session's
// choice (it knows the peer's windows).
struct FileSource {
    // The most one stream holds read ahead: enough to keep the sender busy
    // while the next piece is read.
    static constexpr std::size_t read_ahead = 2 * FileBody::chunk_size;

    explicit FileSource(FileBody b) : body(std::move(b)) {}

    FileBody body;
    std::uint64_t requested = 0;  // bytes of the slice already asked of the disk
    std::uint64_t taken = 0;      // bytes of the slice handed to the sender
    std::deque<std::string> chunks;
    std::size_t front_used = 0;   // bytes of chunks.front() already handed over
    bool reading = false;
    bool deferred = false;        // the sender waits to be resumed
    int error = 0;                // errno of a failed read, or -1 for a file that ended early

    std::uint64_t unrequested() const { return body.length - requested; }
    // Bytes read or being read and not yet handed over.
    std::uint64_t held() const { return requested - taken; }
    bool may_read() const { return !reading && error == 0 && unrequested() > 0; }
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
