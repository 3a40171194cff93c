#pragma once
// Starting this program again after an update. No toolkit: the window has
// closed normally by the time this runs.

#include <string>
#include <vector>

namespace corvane_sync::shell {

// The path this program was started from, read once at start-up. An update
// exchanges the installation folder under that path; /proc/self/exe would
// still lead to the old program, now in the folder set aside.
std::string start_path();

// Replaces this process with `executable`, given `argv` (argv[0] included).
// No descriptor of this process reaches the new one: the server's listening
// socket above all would hold its port. Returns only when the program could
// not be started, with the reason.
std::string start_again(const std::string& executable, const std::vector<std::string>& argv);

// The sockets this process holds, as their links read ("socket:[inode]"),
// space-separated; "none", or "not known (why)" when the descriptors can't
// be listed. Said in the log right before start_again, so that a listener
// or a download still open at that moment shows.
std::string open_sockets();

}  // namespace corvane_sync::shell
