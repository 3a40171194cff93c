// The quoted form that every log line uses for outside text: it must never
// let a name write to the terminal or break a line, whatever its bytes.

#include <gtest/gtest.h>

#include "corvane_sync_server/log.hpp"

namespace {

using corvane_sync_server::log::quoted;

TEST(Quoted, EscapesEverythingThatIsNotPrintableUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\r\t", "\"line\\nbreak\\r\\t\""},
        {std::string_view("nul\0", 4), "\"nul\\0\""},
        {"\x1b[31mred", "\"\\u{1b}[31mred\""},
        {"\x7f", "\"\\u{7f}\""},
        // Valid UTF-8 stays as it is.
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5\""},
        {"\xC2\xA0", "\"\xC2\xA0\""},
        // C1 controls: U+009B is a terminal's command introducer.
        {"\xC2\x9B" "31m", "\"\\u{9b}31m\""},
        {"\xC2\x80", "\"\\u{80}\""},
        // Not UTF-8: overlong forms, surrogates, beyond U+10FFFF, bad leads,
        // cut sequences.
        {"\xC0\x80", "\"\\xC0\\x80\""},
        {"\xE0\x80\xAF", "\"\\xE0\\x80\\xAF\""},
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},
        {"\xF4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},
        {"\xF5\xFF", "\"\\xF5\\xFF\""},
        {"\xE2\x80", "\"\\xE2\\x80\""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(quoted(text), want) << want;
}

}  // namespace

TEST(Levels, ASpecReachesLoggersMadeBeforeAndAfterIt) {
    namespace log = corvane_sync_server::log;
    auto& before = log::logger("levels_test::before");
    EXPECT_EQ(before.level(), spdlog::level::off);  // quiet until asked
    log::apply_levels("warn,levels_test::before=trace,levels_test::after=debug,levels_test::odd=loud");
    auto& after = log::logger("levels_test::after");
    auto& other = log::logger("levels_test::other");
    auto& odd = log::logger("levels_test::odd");
    EXPECT_EQ(before.level(), spdlog::level::trace);
    EXPECT_EQ(after.level(), spdlog::level::debug);
    EXPECT_EQ(other.level(), spdlog::level::warn);
    EXPECT_EQ(odd.level(), spdlog::level::warn);  // an unknown level name is ignored
    log::apply_levels("off");
    log::set_level(spdlog::level::off);
    EXPECT_EQ(after.level(), spdlog::level::off);
}
