// A raw crash report as read back on the next start: whole, cut short, or a
// file that is no report at all. A file that begins like a report must read;
// the stack must be chosen as the handler meant it (from the interrupted
// instruction outwards); and the report's JSON must be JSON with the members
// the reporting service reads, carrying what the raw report said.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "corvane_sync_server/text.hpp"
#include "crash/report.hpp"

namespace {

namespace json = boost::json;
using namespace corvane_sync::crash;

// Both directions are checked against this prefix: input that starts with it must parse, and input
// that parses must start with it. It has to stay equal to the header parse_raw_report accepts.
constexpr std::string_view raw_header = "corvane-sync raw crash report 1";

// Aborting is what makes the fuzzer keep the input as a finding. The text is printed by length,
// since a string_view need not end in a NUL.
[[noreturn]] void fail(const char* what, std::string_view about = {}) {
    std::fprintf(stderr, "crash_report: %s: %.*s\n", what, static_cast<int>(about.size()), about.data());
    std::abort();
}

// Takes the pointer if_contains gives, so an absent member arrives as null and ends the run.
// "0x1f" gives 31.
std::uint64_t hex_value(const json::value* v, const char* what) {
    if (!v || !v->is_string()) fail("a missing address", what);
    std::string_view s = v->get_string();
    // "0x" with no digit after it is refused here by its size.
    if (!s.starts_with("0x") || s.size() < 3) fail("an address that is no hex number", s);
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), out, 16);
    // Both tests are needed: ec catches a value over 64 bits, while "0x1fg" parses as 1f without
    // an error and is caught because reading stopped before the end.
    if (ec != std::errc() || end != s.data() + s.size()) fail("an address that is no hex number", s);
    return out;
}

// "2026-12-16T05:49:22Z", or nothing when the recorded time is none.
bool is_crash_time(std::string_view s) {
    // Comes first because the checks below index up to s[19] without looking at the size.
    if (s.size() != 20) return false;
    for (std::size_t i : {4u, 7u}) {
        if (s[i] != '-') return false;
    }
    for (std::size_t i : {13u, 16u}) {
        if (s[i] != ':') return false;
    }
    if (s[10] != 'T' || s[19] != 'Z') return false;
    // These fourteen digits, two dashes, two colons, the T and the Z account for all 20
    // characters.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = parse_raw_report(text);
    if (!read) {
        // A report cut short anywhere after the header must still parse. Other refused input is
        // the expected case and ends the run quietly.
        if (text.starts_with(raw_header)) fail("a report that begins like one is refused");
        return 0;
    }
    if (!text.starts_with(raw_header)) fail("read a file that is no report");
    const RawReport& raw = *read;

    // Naming frames reads module files from disk; what is checked here is
    // which frames make the stack, so the memory map is left out.
    RawReport unnamed = raw;
    // Just the copy loses its map; raw keeps its own for report_json below.
    unnamed.maps.clear();
    const std::vector<Frame> frames = symbolise(unnamed);
    // Without a recorded pc the frames are expected exactly as the handler wrote them.
    std::vector<std::uint64_t> want = raw.frames;
    if (raw.pc) {
        // Frames before the first one equal to pc lie inside the interruption and are dropped.
        // With frames 0x10, 0x20, 0x30 and pc 0x20, from stops at 1 and 0x20, 0x30 are wanted.
        std::size_t from = 0;
        while (from < raw.frames.size() && raw.frames[from] != *raw.pc) ++from;
        // When pc is not among the frames, or there are none, the stack is pc alone: frames 0x10,
        // 0x20 with pc 0x99 want just 0x99.
        want = from == raw.frames.size() ? std::vector<std::uint64_t>{*raw.pc}
                                         : std::vector<std::uint64_t>(raw.frames.begin() + static_cast<long>(from),
                                                                      raw.frames.end());
    }
    // Equal sizes are settled first, so that want[i] stays in range in the loop.
    if (frames.size() != want.size()) fail("the stack has the wrong frames");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].address != want[i]) fail("the stack has the wrong frames");
    }

    const std::string body = report_json(raw, frames);
    boost::system::error_code ec;
    // With an error code passed in, malformed text is reported through ec instead of thrown.
    const json::value doc = json::parse(body, ec);
    if (ec || !doc.is_object()) fail("the report is no JSON object", body.substr(0, 300));
    const json::object& o = doc.get_object();
    // The view returned points into doc and is good for as long as doc lives.
    const auto string_at = [&](const json::object& in, std::string_view key) -> std::string_view {
        const json::value* v = in.if_contains(key);
        if (!v || !v->is_string()) fail("a member is missing or no text", key);
        return v->get_string();
    };
    if (string_at(o, "format") != "corvane-sync-crash/1") fail("the report has another format");
    // The recorded release can hold bytes that are not UTF-8, which JSON text can't carry, so it
    // is compared after the same lossy conversion.
    if (string_at(o, "release") != corvane_sync_server::text::to_utf8_lossy(raw.release)) {
        fail("the release is not the recorded one");
    }
    if (!is_crash_time(string_at(o, "crashed_at"))) fail("the crash time is no RFC 3339 time", string_at(o, "crashed_at"));
    // Called for its check alone: the member must be there and be text, whatever it says.
    string_at(o, "platform");

    const json::value* reason_value = o.if_contains("reason");
    if (!reason_value || !reason_value->is_object()) fail("no reason");
    const json::object& reason = reason_value->get_object();
    // Signal 0 stands for a crash that came through terminate; no number, name or fault address is
    // checked then.
    if (raw.signal != 0) {
        if (string_at(reason, "kind") != "signal") fail("a signal told as something else");
        const json::value* number = reason.if_contains("signal");
        if (!number || !number->is_int64() || number->get_int64() != raw.signal) fail("the signal is not the recorded one");
        if (string_at(reason, "name") != signal_name(raw.signal)) fail("the signal has another name");
        // A fault address is demanded only when the raw report recorded one.
        if (raw.fault_address && hex_value(reason.if_contains("fault_address"), "fault_address") != *raw.fault_address) {
            fail("the fault address is not the recorded one");
        }
    } else if (string_at(reason, "kind") != "terminate") {
        fail("a terminate told as something else");
    }

    const json::value* stack = o.if_contains("frames");
    // The count is compared before the loop, which indexes the JSON array by the positions in
    // frames.
    if (!stack || !stack->is_array() || stack->get_array().size() != frames.size()) fail("the frames are not the stack");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const json::value& f = stack->get_array()[i];
        if (!f.is_object() || hex_value(f.get_object().if_contains("address"), "address") != frames[i].address) {
            fail("a frame's address is not the stack's");
        }
    }
    return 0;
}
