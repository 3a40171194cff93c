#pragma once
// The commands the page can call, as one table: a row per command, with the
// facility the window's capability must grant, where it runs and its
// handler. Each module contributes the rows of the behaviour it owns; the
// bridge only decodes a call, looks its row up, checks the facility, runs the
// handler where the row says and carries the answer back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync::calls {

// What a command needs the window to be granted. `open` rows are the
// application's own commands, which every page may call; the others are the
// bridge's facilities, reached as "facility.command".
enum class Facility { open, app, event, dialog, process, updater };

// The facility's name as the page writes it before the dot; "" for `open`.
std::string_view facility_name(Facility facility);

// Where a handler runs: on the thread that delivers the page's messages (it
// must not block: it answers at once or hands the work on), or on the
// blocking pool (it may wait on a disk).
enum class Runs { dispatcher, blocking };

// Where answers go: the bridge. Answers of a page that has since been
// replaced by another load are dropped there.
class Answers {
public:
    virtual ~Answers() = default;
    virtual void answer(std::uint64_t load, std::uint64_t id, bool ok, std::string_view json) = 0;
    virtual void progress(std::uint64_t load, std::uint64_t channel, std::string_view json) = 0;
};

// One call's way back to the page. Cheap to copy into a callback; answering
// after the bridge has gone does nothing. A call answers once (some, like
// exiting the process, never).
class Reply {
public:
    Reply(std::weak_ptr<Answers> to, std::uint64_t load, std::uint64_t id, std::string_view cmd)
        : to_(std::move(to)), load_(load), id_(id), cmd_(cmd) {}

    // Success with the JSON text of the value.
    void ok(std::string_view json) const;
    // Failure. The text the page shows is chosen here, from the kind: for
    // wrong arguments "invalid arguments for {cmd}: {what}", else the
    // error's own sentence.
    void fail(const corvane_sync_server::Error& error) const;
    // A progress message on the page's channel.
    void progress(std::uint64_t channel, std::string_view json) const;

    std::uint64_t load() const { return load_; }

private:
    std::weak_ptr<Answers> to_;
    std::uint64_t load_;
    std::uint64_t id_;
    std::string cmd_;
};

using Handler = std::function<void(const boost::json::object& args, const Reply& reply)>;

struct Command {
    std::string_view name;
    Facility needs;
    Runs runs;
    Handler handle;
};

// The bridge's texts for calls that reach no handler, and for wrong
// arguments.
std::string invalid_arguments(std::string_view cmd, std::string_view what);
std::string unknown_command(std::string_view cmd);
std::string not_allowed(std::string_view cmd);

// The facilities the main window's capability grants: those the bridge has.
std::span<const Facility> main_window_grants();
bool is_granted(Facility facility);

class Table {
public:
    Table() = default;
    explicit Table(std::vector<Command> rows) { add(std::move(rows)); }
    // Adds a module's rows; a name given twice is a programming error
    // (std::logic_error).
    void add(std::vector<Command> rows);

    // The row that runs a command, or the refusal the page gets. A facility
    // command without a row is "unknown" when the window is granted its
    // facility and "not allowed" otherwise, so that the page learns nothing
    // about what the capability would hide.
    corvane_sync_server::Result<const Command*> look_up(std::string_view cmd) const;
    std::span<const Command> rows() const { return rows_; }

private:
    std::vector<Command> rows_;
};

// Reading a call's arguments: the value, or an `invalid` error that says
// what was wrong.
template <class T>
using Arg = corvane_sync_server::Result<T>;

Arg<std::string> string_arg(const boost::json::object& args, std::string_view name);
// A path on this machine: a string without a NUL, which the system would
// take for the path's end and so act on another path.
Arg<std::string> path_arg(const boost::json::object& args, std::string_view name);
// Absent or null: nothing.
Arg<std::optional<std::string>> optional_string_arg(const boost::json::object& args, std::string_view name);
Arg<std::int64_t> integer_arg(const boost::json::object& args, std::string_view name);
// Absent, or true or false.
Arg<std::optional<bool>> optional_bool_arg(const boost::json::object& args, std::string_view name);
Arg<std::vector<std::string>> string_list_arg(const boost::json::object& args, std::string_view name);

// The JSON text of a string value.
std::string json_string(std::string_view text);

}  // namespace corvane_sync::calls
