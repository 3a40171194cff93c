// The command table is the one list of what the page can call: the contract
// (docs/bridge.md), the page's own calls (ui/src/host.ts) and the shared wire
// cases must agree with it, and the table with the capability.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "console_rig.hpp"
#include "host_support.hpp"
#include "recording_shell.hpp"

namespace calls = corvane_sync::calls;

namespace {

std::string read(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command names in the first column of the contract's tables under
// "## The application's commands" and "## Facilities".
std::set<std::string> documented_commands() {
    std::set<std::string> names;
    std::istringstream doc(read(CORVANE_BRIDGE_DOC));
    const std::regex row(R"(^\| `([a-z_]+(\.[a-z_]+)?)` \|)");
    bool in_commands = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("## ")) in_commands = line == "## The application's commands" || line == "## Facilities";
        std::smatch m;
        if (in_commands && std::regex_search(line, m, row) && m[1] != "cmd") names.insert(m[1]);  // not the header
    }
    return names;
}

// Every command the page's bridge module calls.
std::set<std::string> page_calls() {
    const std::string host_ts = read(CORVANE_PAGE_HOST);
    const std::regex call(R"re(invoke(?:<[^(]*>)?\("([^"]+)")re");
    std::set<std::string> names;
    for (std::sregex_iterator it(host_ts.begin(), host_ts.end(), call), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

}  // namespace

TEST(CommandTable, TheContractThePageAndTheWireCasesAgreeWithTheTable) {
    host_test::Runtime runtime(2);
    host_test::RecordingShell shell;
    host_test::Console console(shell, runtime.executor());
    const auto& bridge = *console.bridge;

    std::set<std::string> table;
    for (const auto& row : bridge.commands()) {
        table.insert(std::string(row.name));
        // A facility's command is named after it; the application's own
        // commands have no facility and no dot.
        const auto dot = row.name.find('.');
        EXPECT_EQ(dot == std::string_view::npos ? "" : row.name.substr(0, dot), calls::facility_name(row.needs))
            << row.name;
        EXPECT_TRUE(calls::is_granted(row.needs)) << row.name << ": a row the window may never call";
    }

    const auto documented = documented_commands();
    ASSERT_FALSE(documented.empty());
    EXPECT_EQ(table, documented) << "the table and docs/bridge.md name different commands";

    const auto called = page_calls();
    ASSERT_FALSE(called.empty());
    for (const auto& name : called) EXPECT_TRUE(table.contains(name)) << "the page calls " << name << ", which has no row";

    // Every granted facility has a row: the capability lists no facility the
    // bridge does not have.
    for (const auto facility : calls::main_window_grants()) {
        EXPECT_TRUE(std::ranges::any_of(bridge.commands(), [&](const auto& row) { return row.needs == facility; }))
            << calls::facility_name(facility);
    }

    // The wire cases call rows that exist when they expect an answer, and
    // none when they expect a refusal.
    const auto cases = boost::json::parse(read(CORVANE_BRIDGE_CASES)).as_object();
    for (const auto& c : cases.at("calls").as_array()) {
        // Some texts hold halves of surrogate pairs, which a strict reading
        // refuses; the command name is read with them blanked out.
        const std::regex surrogate(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
        const auto text =
            boost::json::parse(std::regex_replace(std::string(c.at("text").as_string()), surrogate, "?")).as_object();
        const std::string cmd(text.at("cmd").as_string());
        const std::string error = c.as_object().contains("error") ? std::string(c.at("error").as_string()) : "";
        const bool refused = error == calls::unknown_command(cmd) || error == calls::not_allowed(cmd);
        EXPECT_EQ(table.contains(cmd), !refused) << cmd;
    }
}

TEST(CommandTable, RefusalsNeverTellWhatTheCapabilityHides) {
    calls::Table table({{"dialog.message", calls::Facility::dialog, calls::Runs::dispatcher, {}},
                        {"list_files", calls::Facility::open, calls::Runs::blocking, {}}});
    const std::pair<std::string, std::string> cases[] = {
        {"dialog.message", ""},
        {"list_files", ""},
        {"dialog.save", "unknown command dialog.save"},      // a granted facility, no such row
        {"window.set_title", "command window.set_title not allowed"},
        {"fs.read_file", "command fs.read_file not allowed"},
        {"dialog", "unknown command dialog"},
        {".message", "command .message not allowed"},
        {"list_files.x", "command list_files.x not allowed"},
    };
    for (const auto& [cmd, refusal] : cases) {
        const auto row = table.look_up(cmd);
        EXPECT_EQ(row ? std::string() : row.error().message(), refusal) << cmd;
    }
    EXPECT_THROW(table.add({{"list_files", calls::Facility::open, calls::Runs::dispatcher, {}}}), std::logic_error);
}
