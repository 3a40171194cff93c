#pragma once
// What the page of the main window may call. The application's own commands
// are open to it; facility commands ("facility.command") only when a
// permission set granted to the window holds them.

#include <span>
#include <string_view>

namespace corvane_sync::core::capability {

// The application's five commands, open without any check.
bool is_app_command(std::string_view cmd);

// One default permission set of the shell or of a facility: the facility
// commands it lets the page call.
struct PermissionSet {
    std::string_view name;
    std::span<const std::string_view> commands;
};

// The sets the main window's capability grants.
std::span<const PermissionSet> main_window_grants();

// True when one of the granted sets holds the facility command.
bool is_granted(std::string_view cmd);

}  // namespace corvane_sync::core::capability
