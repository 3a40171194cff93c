/*
 * Turns the text left by a crash handler into a stack with names, and that into JSON.
 * parse_raw_report splits the text into header fields, stack addresses and the recorded memory
 * map. symbolise rebuilds the crashed process's module layout from that map alone, so the process
 * need not exist any more, and looks the addresses up in the files on disk. report_json writes
 * both results as one object. The three pass plain values and share no state; frame details that
 * can't be found stay empty and are left out of the JSON.
 */
#include "report.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <sys/stat.h>

#include "corvane_sync_server/text.hpp"
#include <boost/json.hpp>

namespace corvane_sync::crash {
namespace {

constexpr std::string_view raw_header = "corvane-sync raw crash report 1";

// Reads decimal, or hex after a lower-case "0x": "0x1f" gives 31. Empty text, a bare "0x", a sign,
// a trailing space or a value over 64 bits gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars stops at the first character that is no digit and still reports success, so
    // "12ab" would pass as 12 without the comparison of end.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Serves function names and exception types alike: "St13runtime_error" becomes
// "std::runtime_error". A name that isn't mangled, such as "main", makes the call fail and comes
// back unchanged. The result is malloc memory, hence free as the deleter.
std::string demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string hex(std::uint64_t v) {
    // "0x", sixteen digits and the closing zero need 19 bytes, so the largest value fits.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Path to inode, as the memory map recorded them: a module whose file now
// has another inode was replaced (an update) and its names would lie.
std::map<std::string, std::uint64_t, std::less<>> recorded_inodes(std::string_view maps) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    while (!maps.empty()) {
        const auto eol = maps.find('\n');
        std::string_view line = maps.substr(0, eol);
        maps.remove_prefix(eol == std::string_view::npos ? maps.size() : eol + 1);
        // range perms offset dev inode path
        std::string_view fields[5];
        bool ok = true;
        // Five fields are cut off at single spaces and the path is whatever remains, because a
        // path may hold spaces itself. The padding before it is skipped afterwards.
        for (auto& f : fields) {
            const auto space = line.find(' ');
            if (space == std::string_view::npos) {
                ok = false;
                break;
            }
            f = line.substr(0, space);
            line.remove_prefix(space + 1);
        }
        if (!ok) continue;
        const auto start = line.find_first_not_of(' ');
        // Anonymous mappings have no path, and entries such as [heap] or [stack] don't start with
        // a slash: there is no file to compare for either.
        if (start == std::string_view::npos || line[start] != '/') continue;
        const auto inode = parse_number(fields[4]);
        // A library is usually mapped in several pieces, one line each. emplace keeps the first
        // inode seen for a path and ignores the later ones.
        if (inode) out.emplace(std::string(line.substr(start)), *inode);
    }
    return out;
}

// A path that isn't in the map, a file that is gone and a different inode all count as "not the
// same", so symbolise gives no names in these cases.
bool same_file_as_recorded(const std::string& path, const std::map<std::string, std::uint64_t, std::less<>>& inodes) {
    const auto it = inodes.find(path);
    if (it == inodes.end()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == it->second;
}

struct DwflDeleter {
    void operator()(Dwfl* d) const { dwfl_end(d); }
};

}  // namespace

Result<RawReport> parse_raw_report(std::string_view text) {
    if (!text.starts_with(raw_header)) return std::unexpected(Error("not a raw crash report"));
    RawReport r;
    enum class Section { head, frames, maps } section = Section::head;
    // Reading starts at the header line again. Its key comes out as "corvane-sync", which matches
    // no field, so it is passed over like any unknown key.
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Tested before a line is cut, since the map is the last section and is kept whole, line
        // breaks included, for recorded_inodes and libdwfl to parse later.
        if (section == Section::maps) {
            r.maps = std::string(text.substr(pos));
            break;
        }
        const auto eol = text.find('\n', pos);
        const std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        if (line == "frames") {
            section = Section::frames;
            continue;
        }
        if (line == "maps") {
            section = Section::maps;
            continue;
        }
        if (section == Section::frames) {
            if (const auto v = parse_number(line)) r.frames.push_back(*v);
            continue;
        }
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        // Unknown keys are ignored and a repeated key overwrites the earlier value. The two
        // addresses stay optional so that a recorded 0x0, the usual null pointer access, differs
        // from no address at all.
        if (key == "release") r.release = std::string(value);
        else if (key == "time") r.time = static_cast<std::int64_t>(parse_number(value).value_or(0));
        else if (key == "pid") r.pid = static_cast<std::int64_t>(parse_number(value).value_or(0));
        else if (key == "signal") r.signal = static_cast<int>(parse_number(value).value_or(0));
        else if (key == "fault-address") r.fault_address = parse_number(value);
        else if (key == "pc") r.pc = parse_number(value);
        else if (key == "exception") r.exception_type = std::string(value);
    }
    return r;
}

std::vector<Frame> symbolise(const RawReport& report, const std::string& debug_root) {
    // The handler's own frames and the kernel's signal return come first on
    // a recorded stack; the interrupted instruction is where the crash is.
    std::vector<std::uint64_t> addresses;
    // Tells the lookup below that frame 0 is an instruction itself and not a return address.
    bool exact_first = false;
    if (report.pc) {
        exact_first = true;
        // With recorded frames A, B, C, D and a pc equal to C, the stack becomes C, D.
        std::size_t from = 0;
        while (from < report.frames.size() && report.frames[from] != *report.pc) ++from;
        if (from == report.frames.size()) {
            // The pc isn't among the recorded frames, so nothing marks where the handler's frames
            // end; the stack is then the pc alone.
            addresses.push_back(*report.pc);
        } else {
            addresses.assign(report.frames.begin() + static_cast<std::ptrdiff_t>(from), report.frames.end());
        }
    } else {
        addresses = report.frames;
    }

    // Frames get their addresses before any lookup, so the early returns below still hand back a
    // stack of bare addresses.
    std::vector<Frame> frames;
    frames.reserve(addresses.size());
    for (const auto a : addresses) {
        Frame f;
        f.address = a;
        frames.push_back(std::move(f));
    }
    if (report.maps.empty() || addresses.empty()) return frames;

    // Debug information in the module itself first, then beside it, then
    // under the debug root by build id (a stripped program whose debug
    // symbol package is installed).
    std::string search = ":.debug:" + debug_root;
    // libdwfl keeps pointers to the callbacks and, through them, to this path. All three objects
    // are declared before dwfl so that they are destroyed after it.
    char* debuginfo_path = search.data();
    // find_elf opens the files by the paths in the map. section_address is needed only for
    // relocatable files such as kernel modules, so it can be null here.
    const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = &debuginfo_path,
    };
    std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
    if (!dwfl) return frames;
    // fmemopen wants a writable buffer and the report is const, hence the copy. It isn't empty, as
    // an empty map returned above.
    std::string maps = report.maps;
    FILE* f = ::fmemopen(maps.data(), maps.size(), "r");
    if (!f) return frames;
    // Modules are reported between begin and end, and can be looked up only after dwfl_report_end.
    // The stream is closed before the result is tested, so a failed read doesn't leak it.
    dwfl_report_begin(dwfl.get());
    const int reported = dwfl_linux_proc_maps_report(dwfl.get(), f);
    std::fclose(f);
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
    if (reported != 0) return frames;

    const auto inodes = recorded_inodes(report.maps);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Frame& fr = frames[i];
        // A return address points after its call, which may already be the
        // next line or even the next function.
        const std::uint64_t lookup = (i == 0 && exact_first) || fr.address == 0 ? fr.address : fr.address - 1;
        // The lowered address serves the search only; the frame keeps the recorded one. A return
        // address 0x1005 is searched as 0x1004, while 0 is left alone because subtracting would
        // wrap around.
        Dwfl_Module* module = dwfl_addrmodule(dwfl.get(), lookup);
        if (!module) continue;
        Dwarf_Addr start = 0;
        const char* name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
        const std::string path = name ? name : "";
        // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
        fr.module = path.substr(path.rfind('/') + 1);
        // The load address can change from run to run, the offset doesn't: 0x7f0000001234 in a
        // module starting at 0x7f0000000000 gives 0x1234.
        fr.offset = fr.address - start;
        // Must come before the name lookups, which read whatever file is at that path now.
        if (!same_file_as_recorded(path, inodes)) continue;
        fr.function = demangle(dwfl_module_addrname(module, lookup));
        // Line numbers need debug information, while a function name can come from the symbol
        // table alone, so a frame may have a function and no file.
        if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
            int lineno = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
                fr.file = file;
                fr.line = lineno;
            }
        }
    }
    return frames;
}

// report_envelope uses this name as the event's type, so a changed spelling changes that type too.
std::string signal_name(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "signal " + std::to_string(signal);
    }
}

std::string report_json(const RawReport& report, const std::vector<Frame>& frames) {
    namespace json = boost::json;
    // Texts read back from a raw report (names from the binary, paths from
    // the memory map) are bytes, not always UTF-8; JSON holds only UTF-8.
    const auto text = [](std::string_view bytes) { return json::string(corvane_sync_server::text::to_utf8_lossy(bytes)); };
    // Numbers only, no month or day names: the same text in any locale.
    // RFC 3339 years have four digits; a time outside them (only a damaged
    // report holds one) is written as a report without a time is, the epoch.
    char when[64] = "";
    std::time_t t = static_cast<std::time_t>(report.time);
    std::tm tm{};
    // tm_year counts from 1900, so the accepted range is -1900 to 8099. gmtime_r returns null when
    // the year doesn't fit its int.
    if (!::gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
        t = 0;
        ::gmtime_r(&t, &tm);
    }
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);

    json::object reason;
    // Signal 0 selects the terminate form. A fault address is written for signals only, an
    // exception type only here and only if one was recorded.
    if (report.signal != 0) {
        reason["kind"] = "signal";
        reason["signal"] = report.signal;
        reason["name"] = signal_name(report.signal);
        if (report.fault_address) reason["fault_address"] = hex(*report.fault_address);
    } else {
        reason["kind"] = "terminate";
        if (!report.exception_type.empty()) reason["exception"] = text(demangle(report.exception_type.c_str()));
    }

    json::array stack;
    for (const Frame& f : frames) {
        json::object o;
        // Addresses are written as hex strings because many JSON readers hold numbers as doubles,
        // which lose digits above 2^53.
        o["address"] = hex(f.address);
        // An offset means nothing without its module, nor a line without its file, so each pair is
        // written or left out together.
        if (!f.module.empty()) {
            o["module"] = text(f.module);
            o["offset"] = hex(f.offset);
        }
        if (!f.function.empty()) o["function"] = text(f.function);
        if (!f.file.empty()) {
            o["file"] = text(f.file);
            o["line"] = f.line;
        }
        stack.emplace_back(std::move(o));
    }

    json::object body;
    // report_envelope reads release, crashed_at, platform, reason and frames back by these names;
    // a rename has to be made in both places.
    body["format"] = "corvane-sync-crash/1";
    body["release"] = text(report.release);
    body["crashed_at"] = when;
#if defined(__x86_64__)
    body["platform"] = "linux-x86_64";
#elif defined(__aarch64__)
    body["platform"] = "linux-aarch64";
#else
    body["platform"] = "linux";
#endif
    body["reason"] = std::move(reason);
    body["frames"] = std::move(stack);
    return json::serialize(body);
}

}  // namespace corvane_sync::crash
