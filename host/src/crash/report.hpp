#pragma once
// Reading a raw report, naming its stack, and the report's JSON form (the
// body that is uploaded and the file kept until then).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::crash {

using corvane_sync_server::Error;
using corvane_sync_server::Result;

// What the handler wrote, as read back.
struct RawReport {
    std::string release;
    std::int64_t time = 0;  // seconds since the Unix epoch
    std::int64_t pid = 0;
    int signal = 0;  // 0: ended through std::terminate
    std::optional<std::uint64_t> fault_address;
    std::optional<std::uint64_t> pc;  // the interrupted instruction
    std::string exception_type;       // mangled, from a terminate
    std::vector<std::uint64_t> frames;
    std::string maps;  // the process's memory map at the time
};

// A report cut short (the handler died while writing) still reads: whatever
// came before the cut is kept. Only a file that does not begin like a raw
// report is refused.
Result<RawReport> parse_raw_report(std::string_view text);

struct Frame {
    std::uint64_t address = 0;
    std::string module;  // the file's name, without its folder
    std::uint64_t offset = 0;  // from the module's start
    std::string function;      // demangled; empty when unknown
    std::string file;
    int line = 0;
};

// The stack from the crashed instruction outwards, each frame named from the
// module files on disk. A module that was replaced since the crash (another
// inode under the same path) keeps its offset but gets no names.
// `debug_root` is where separate debug information lives, by build id
// (<root>/.build-id/xx/rest.debug), as the system's debug symbol packages
// install it for a stripped program.
std::vector<Frame> symbolise(const RawReport& report, const std::string& debug_root = "/usr/lib/debug");

// The JSON body; see the README for its members.
std::string report_json(const RawReport& report, const std::vector<Frame>& frames);

// "SIGSEGV" and the like; "signal N" for others.
std::string signal_name(int signal);

}  // namespace corvane_sync::crash
