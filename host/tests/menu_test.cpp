// The application menu model and the update entry's event; the built-in
// configuration.

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/menu.hpp"

using namespace corvane_sync::core;
using Kind = MenuEntry::Kind;

namespace {

// Sets the id and the two texts and leaves the kind, the children and the enabled flag at
// MenuEntry's own defaults. submenu() starts from this entry and then changes the kind.
MenuEntry item(std::string id, std::string text, std::string accelerator = "") {
    MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    e.accelerator = std::move(accelerator);
    return e;
}

MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
    MenuEntry e = item(std::move(id), std::move(text));
    e.kind = Kind::submenu;
    e.children = std::move(children);
    return e;
}

// Built anew on each call, so a test can hand one copy to build_menu and compare the result with
// another. Help holds a single entry here, which makes the added ones easy to count.
Menu default_menu() {
    return Menu{{
        submenu("file", "File", {item("quit", "Quit", "Ctrl+Q")}),
        submenu("help", "Help", {item("about", "About Corvane Sync")}),
    }};
}

}  // namespace

TEST(Menu, HelpStartsWithTheUpdateEntryAndASeparator) {
    const Menu menu = build_menu(default_menu());
    ASSERT_EQ(menu.entries.size(), 2u);
    EXPECT_EQ(menu.entries[0], default_menu().entries[0]);
    const auto& help = menu.entries[1].children;
    // The update entry and the separator go in front of About: 2 + 1 = 3. The size is asserted
    // because the indexing below would otherwise run past the end.
    ASSERT_EQ(help.size(), 3u);
    EXPECT_EQ(help[0].kind, Kind::item);
    EXPECT_EQ(help[0].id, "check_for_updates");
    EXPECT_EQ(help[0].text, "Check for Updates...");
    EXPECT_TRUE(help[0].enabled);
    EXPECT_EQ(help[0].accelerator, "");
    EXPECT_EQ(help[1].kind, Kind::separator);
    EXPECT_EQ(help[2], item("about", "About Corvane Sync"));
}

TEST(Menu, WithoutAHelpSubmenuTheMenuStaysAsItWas) {
    Menu no_help{{submenu("file", "File", {item("quit", "Quit")})}};
    EXPECT_EQ(build_menu(no_help), no_help);
    // The id matches but the kind is not a submenu, so there is nowhere to put the update entry.
    Menu help_is_an_item{{item("help", "Help")}};
    EXPECT_EQ(build_menu(help_is_an_item), help_is_an_item);
    // The shell names its Help submenu; another id finds nothing.
    EXPECT_EQ(build_menu(default_menu(), "assistance"), default_menu());
    // The second argument picks the submenu by id: with "file" the update entry lands ahead of
    // Quit.
    EXPECT_EQ(build_menu(default_menu(), "file").entries[0].children.at(0).id, "check_for_updates");
}

TEST(Menu, OnlyTheUpdateEntryEmits) {
    std::vector<std::string> sent;
    EmitEvent record = [&](std::string_view name, std::string_view payload) {
        sent.push_back(std::string(name) + " " + std::string(payload));
    };
    // Near misses on purpose, such as a trailing space, a capital letter and an empty id: the id
    // has to match exactly.
    for (const char* id : {"about", "quit", "check_for_updates ", "Check_for_updates", ""}) on_menu_event(id, record);
    EXPECT_TRUE(sent.empty());
    on_menu_event("check_for_updates", record);
    on_menu_event("check_for_updates", record);
    // Two choices of the entry give two events, with nothing merged. The payload is the text
    // "null".
    EXPECT_EQ(sent, (std::vector<std::string>{"check-for-updates null", "check-for-updates null"}));
}

TEST(Config, BuiltInSettings) {
    EXPECT_EQ(config::release_name(), "corvane-sync@3.11.0");
    // Compares addresses, not text: both calls have to return a reference to the same string.
    EXPECT_EQ(&config::release_name(), &config::release_name());
    EXPECT_TRUE(config::bundle_identifier.ends_with(".sync-server"));
    // A minisign public key file, base64-encoded: it opens with the
    // encoding of "untrusted comment: ".
    EXPECT_EQ(config::update_public_key().size(), 152u);
    EXPECT_TRUE(config::update_public_key().starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG")) << config::update_public_key();
    EXPECT_TRUE(config::update_endpoint().starts_with("https://"));
    EXPECT_TRUE(config::update_endpoint().ends_with("/sync/update.json"));
    // Crash reports leave the machine only when the build names an endpoint.
    EXPECT_TRUE(config::crash_dsn().empty() || config::crash_dsn().starts_with("https://")) << config::crash_dsn();
}
