#pragma once
// Where TCP cuts a stream is up to the network: a target that reads a
// connection's bytes reads them once whole and once in pieces whose sizes
// follow from the input itself, so that a failure replays exactly.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_fuzz {

class Pieces {
public:
    // `largest` bounds a piece; 0 hands out everything that is asked for.
    Pieces(std::string_view bytes, std::size_t largest) : rest_(bytes), largest_(largest) {
        // FNV-1a of the input: the same input is always cut the same way.
        for (unsigned char c : bytes) state_ = (state_ ^ c) * 0x100000001b3ULL;
    }

    bool empty() const { return rest_.empty(); }

    // The next piece, at most `wanted` bytes long.
    std::string_view next(std::size_t wanted) {
        std::size_t n = wanted < rest_.size() ? wanted : rest_.size();
        if (largest_ != 0) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::size_t cut = 1 + static_cast<std::size_t>((state_ >> 33) % largest_);
            if (cut < n) n = cut;
        }
        std::string_view piece = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return piece;
    }

private:
    std::string_view rest_;
    std::size_t largest_;
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace corvane_fuzz
