#include <cstdio>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync_server::log {

// Loggers live in spdlog's own registry, so that level specs reach loggers
// made before and after them alike. Everything is off until a level is set.

namespace {

constexpr const char* pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

struct Sink {
    std::mutex mutex;
    spdlog::sink_ptr sink;  // null: standard error
};

Sink& sink_setting() {
    static Sink s;
    return s;
}

spdlog::sink_ptr current_sink() {
    Sink& s = sink_setting();
    std::lock_guard lock(s.mutex);
    if (!s.sink) s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return s.sink;
}

// Before the first logger of ours: quiet unless someone asks.
void quiet_by_default() {
    static std::once_flag once;
    std::call_once(once, [] { spdlog::set_level(spdlog::level::off); });
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
    quiet_by_default();
    const std::string name(target);
    if (auto found = spdlog::get(name)) return *found;
    static std::mutex making;
    std::lock_guard lock(making);
    if (auto found = spdlog::get(name)) return *found;
    auto made = std::make_shared<spdlog::logger>(name, current_sink());
    // Registers it with the level the last spec gave its name, or the
    // global one; the registry hands every new logger its own pattern.
    spdlog::initialize_logger(made);
    made->set_pattern(pattern, spdlog::pattern_time_type::utc);
    return *made;
}

void set_sink(spdlog::sink_ptr sink) {
    quiet_by_default();
    {
        Sink& s = sink_setting();
        std::lock_guard lock(s.mutex);
        s.sink = std::move(sink);
    }
    const auto now = current_sink();
    spdlog::apply_all([&now](const std::shared_ptr<spdlog::logger>& l) {
        if (!l->name().empty()) l->sinks().assign(1, now);
    });
}

void set_level(spdlog::level::level_enum level) {
    quiet_by_default();
    spdlog::set_level(level);
}

void apply_levels(std::string_view spec) {
    quiet_by_default();
    spdlog::cfg::helpers::load_levels(std::string(spec));
}

namespace {
std::function<void(std::string_view)>& diagnostic_writer() {
    static std::function<void(std::string_view)> writer;
    return writer;
}
}  // namespace

void set_diagnostic_writer(std::function<void(std::string_view line)> writer) {
    diagnostic_writer() = std::move(writer);
}

void diagnostic(std::string_view line) {
    if (const auto& writer = diagnostic_writer()) {
        writer(line);
        return;
    }
    plain(stderr, line);
}

void plain(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(0);
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < n || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        char buf[12];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c >= 0x80) {
            // Copy a whole valid UTF-8 sequence, but write the C1 controls
            // (U+0080 to U+009F: U+009B starts a terminal command) as
            // escapes; escape every byte of anything that is not UTF-8.
            const std::size_t n = utf8_sequence_length(value.substr(i));
            const auto second = n == 2 ? static_cast<unsigned char>(value[i + 1]) : 0;
            if (n == 2 && c == 0xC2 && second < 0xA0) {
                std::snprintf(buf, sizeof buf, "\\u{%x}", second);
                out += buf;
                i += 1;
            } else if (n > 0) {
                out.append(value.substr(i, n));
                i += n - 1;
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace corvane_sync_server::log
