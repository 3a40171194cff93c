#pragma once
// The share's rows of the page's command table, and the two answers that
// need no share: the machine's name and its LAN address.

#include <string>
#include <vector>

#include "calls/table.hpp"
#include "share/share.hpp"

namespace corvane_sync::share {

// get_path, set_paths, list_files, folder_state, get_share_state,
// get_hostname and get_ip_address. The share outlives the table.
std::vector<calls::Command> share_commands(Share& share);

// The machine's node name, invalid UTF-8 replaced by U+FFFD.
std::string get_hostname();

// The private LAN address in dotted decimal, or the address choice's
// outermost message.
CommandResult<std::string> get_ip_address();

}  // namespace corvane_sync::share
