#pragma once
// Named loggers, one per module, so that request-level events can be switched
// on per target and captured by tests.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace corvane_sync_server::log {

inline constexpr std::string_view data_target = "corvane_sync_server::data";
inline constexpr std::string_view server_target = "corvane_sync_server::server";

// The logger of a target; created on first use, writing to the current sink
// (standard error unless the embedding program set another), switched off
// until someone sets a level.
spdlog::logger& logger(std::string_view target);

inline spdlog::logger& data() {
    static spdlog::logger& l = logger(data_target);
    return l;
}
inline spdlog::logger& server() {
    static spdlog::logger& l = logger(server_target);
    return l;
}

// Sends every module's events to the given sink from now on (the embedding
// program's own log, or a test's capture). Null restores standard error.
// Call it before runs start: loggers in use are not rewired safely.
void set_sink(spdlog::sink_ptr sink);

// Sets the level of every module's logger ("off", "error", "debug", ...).
void set_level(spdlog::level::level_enum level);

// Levels from a spec such as "debug" (every logger) or
// "info,corvane_sync::shell=debug" (per target), as spdlog reads them;
// unknown level names are ignored. Applies to loggers made later too.
void apply_levels(std::string_view spec);

// The program's plain lines on its standard streams (what it says it is
// doing or why it failed, for whoever runs it): one whole line per write,
// flushed, so lines from different threads never interleave.
void plain(std::FILE* stream, std::string_view line);
template <class... Args>
void plain(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
    plain(stream, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// A plain diagnostic line meant for whoever runs the program (a folder that
// can't be read). Written to standard error as it is, unless the embedding
// program set a writer: the headless tool puts its name in front, an app may
// send it to its own log. Call set_diagnostic_writer before runs start.
void diagnostic(std::string_view line);
void set_diagnostic_writer(std::function<void(std::string_view line)> writer);

// A value in its quoted debug form: in double quotes, with quotation marks,
// backslashes and non-printable characters escaped by a backslash. Bytes that
// are not UTF-8 come out as \xNN.
std::string quoted(std::string_view value);

}  // namespace corvane_sync_server::log
