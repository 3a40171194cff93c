/*
 * Finds the row for a command name or words its refusal, reads the handlers' arguments out of the
 * call's JSON, and sends answers back. A call goes through Table::look_up first, and the row's
 * handler then gets the arguments and a Reply. The argument readers report trouble as errors of
 * kind invalid, and Reply::fail relies on that kind to put the command's name in front. The list
 * of granted facilities decides both which rows may run and which refusal a name without a row
 * gets.
 */
#include "table.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace corvane_sync::calls {

namespace json = boost::json;

namespace {

// `open` is left out because is_granted lets it through by itself. Adding a facility here opens
// its rows and changes the refusal for its unknown commands.
constexpr std::array<Facility, 5> granted = {Facility::app, Facility::event, Facility::dialog, Facility::process,
                                             Facility::updater};

// Nothing is escaped here; json_string does that when Reply::fail sends the whole sentence.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Returns a bare unexpected, which converts to Arg<T> for whichever T the reader returns.
std::unexpected<corvane_sync_server::Error> wrong(std::string what) {
    return std::unexpected(corvane_sync_server::Error(std::move(what), corvane_sync_server::ErrorKind::invalid));
}

}  // namespace

std::string_view facility_name(Facility facility) {
    switch (facility) {
        case Facility::open: return "";
        case Facility::app: return "app";
        case Facility::event: return "event";
        case Facility::dialog: return "dialog";
        case Facility::process: return "process";
        case Facility::updater: return "updater";
    }
    // Reached by a value outside the enumerators, as the switch has a case for each of them.
    return "";
}

// The span views a constant of static lifetime, so callers may keep it.
std::span<const Facility> main_window_grants() { return granted; }

bool is_granted(Facility facility) {
    return facility == Facility::open || std::ranges::find(granted, facility) != granted.end();
}

std::string invalid_arguments(std::string_view cmd, std::string_view what) {
    return "invalid arguments for " + std::string(cmd) + ": " + std::string(what);
}

std::string unknown_command(std::string_view cmd) { return "unknown command " + std::string(cmd); }

std::string not_allowed(std::string_view cmd) { return "command " + std::string(cmd) + " not allowed"; }

std::string json_string(std::string_view text) {
    // Serializing adds the surrounding quotes and escapes what JSON requires, so the result can be
    // sent as a value as it stands.
    return json::serialize(json::string_view(text.data(), text.size()));
}

void Reply::ok(std::string_view json) const {
    // The locked pointer keeps the receiver alive until answer returns, even if its last other
    // owner lets go meanwhile.
    if (auto to = to_.lock()) to->answer(load_, id_, true, json);
}

void Reply::fail(const corvane_sync_server::Error& error) const {
    auto to = to_.lock();
    if (!to) return;
    if (error.kind() == corvane_sync_server::ErrorKind::invalid) {
        // An error saying missing "path" from a command named save reaches the page as: invalid
        // arguments for save: missing "path".
        to->answer(load_, id_, false, json_string(invalid_arguments(cmd_, error.message())));
    } else {
        to->answer(load_, id_, false, json_string(error.message()));
    }
}

void Reply::progress(std::uint64_t channel, std::string_view json) const {
    if (auto to = to_.lock()) to->progress(load_, channel, json);
}

void Table::add(std::vector<Command> rows) {
    for (auto& row : rows) {
        // Rows are appended one at a time, so a name repeated within the same batch is caught too.
        // Rows added before the throw stay in the table.
        if (std::ranges::find(rows_, row.name, &Command::name) != rows_.end()) {
            throw std::logic_error("two rows for the command " + std::string(row.name));
        }
        // Growing the vector moves the rows, so pointers handed out by look_up don't survive a
        // later add.
        rows_.push_back(std::move(row));
    }
}

corvane_sync_server::Result<const Command*> Table::look_up(std::string_view cmd) const {
    using corvane_sync_server::Error;
    const auto row = std::ranges::find(rows_, cmd, &Command::name);
    const auto dot = cmd.find('.');
    if (row != rows_.end()) {
        // The same text as for a rowless command of an ungranted facility, so the page can't tell
        // whether the row exists.
        if (!is_granted(row->needs)) return std::unexpected(Error(not_allowed(cmd)));
        return &*row;
    }
    // A name without a dot belongs to no facility, so there is nothing to hide about it.
    if (dot == std::string_view::npos) return std::unexpected(Error(unknown_command(cmd)));
    // The first dot counts: "event.nosuch" gives "event", which is granted, so the command is
    // unknown; "disk.read" gives "disk", which is not, so it is not allowed. A leading dot gives
    // an empty name, which matches no granted facility.
    const auto facility = cmd.substr(0, dot);
    const bool facility_granted =
        std::ranges::any_of(granted, [facility](Facility f) { return facility_name(f) == facility; });
    return std::unexpected(Error(facility_granted ? unknown_command(cmd) : not_allowed(cmd)));
}

Arg<std::string> string_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return wrong("missing " + quoted(name));
    // An explicit null ends here as well: it is present, but no string.
    if (!v->is_string()) return wrong(quoted(name) + " must be a string");
    return std::string(v->get_string());
}

Arg<std::string> path_arg(const json::object& args, std::string_view name) {
    auto path = string_arg(args, name);
    // Testing path first lets string_arg's own error pass through unchanged.
    if (path && path->find('\0') != std::string::npos) return wrong(quoted(name) + " must not hold a NUL character");
    return path;
}

Arg<std::optional<std::string>> optional_string_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(quoted(name) + " must be a string");
    return std::optional<std::string>(std::string(v->get_string()));
}

Arg<std::int64_t> integer_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return wrong("missing " + quoted(name));
    if (v->is_int64()) return v->get_int64();
    // The bound keeps the cast in range: 9223372036854775807 is taken, one more is refused. A
    // number held as a double, such as 3.0, is refused too.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return wrong(quoted(name) + " must be an integer");
}

Arg<std::optional<bool>> optional_bool_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    // Unlike in optional_string_arg, null does not count as absent here and is refused below.
    if (!v) return std::optional<bool>();
    if (!v->is_bool()) return wrong(quoted(name) + " must be true or false");
    return std::optional<bool>(v->get_bool());
}

Arg<std::vector<std::string>> string_list_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return wrong("missing " + quoted(name));
    const std::string not_strings = quoted(name) + " must be an array of strings";
    const json::array* array = v->if_array();
    if (!array) return wrong(not_strings);
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        // One wrong item refuses the whole list; an empty array is accepted and gives an empty
        // list.
        if (!item.is_string()) return wrong(not_strings);
        out.emplace_back(item.get_string());
    }
    return out;
}

}  // namespace corvane_sync::calls
