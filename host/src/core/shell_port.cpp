/*
 * Answers the page's dialog and process calls by passing them to a ShellPort. Where a row reads
 * arguments, it does so before touching the shell, and the first bad one is answered with its
 * error. The dialog rows then give the shell a callback holding a copy of the Reply, so the answer
 * goes out when the dialog completes, not when the handler returns. Successful answers are JSON
 * text.
 */
#include "shell_port.hpp"

#include "config.hpp"

namespace corvane_sync::core {

namespace {

using Args = boost::json::object;

// Shared by the message and ask rows, so both apply the same defaults: {"message": "Hi"} alone
// gives the window title from config and the info kind. Arguments are read in a fixed order, so
// with several bad ones the error names the first of message, title and kind.
calls::Arg<DialogText> dialog_text(const Args& args) {
    auto message = calls::string_arg(args, "message");
    if (!message) return std::unexpected(message.error());
    auto title = calls::optional_string_arg(args, "title");
    if (!title) return std::unexpected(title.error());
    auto kind = calls::optional_string_arg(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    DialogText text;
    text.message = std::move(*message);
    text.title = title->value_or(std::string(config::window_title));
    // The outer value has already been checked for an error; the inner optional is empty when the
    // page left the kind out. The match is exact, so "Warning" is refused.
    if (!*kind || **kind == "info") {
        text.kind = DialogKind::info;
    } else if (**kind == "warning") {
        text.kind = DialogKind::warning;
    } else if (**kind == "error") {
        text.kind = DialogKind::error;
    } else {
        return std::unexpected(corvane_sync_server::Error("\"kind\" must be \"info\", \"warning\" or \"error\"",
                                                      corvane_sync_server::ErrorKind::invalid));
    }
    return text;
}

}  // namespace

// The rows keep a reference to `shell`, which must outlive the returned commands.
std::vector<calls::Command> shell_commands(ShellPort& shell) {
    using calls::Facility;
    using calls::Reply;
    using calls::Runs;
    return {
        {"dialog.open_folder", Facility::dialog, Runs::dispatcher,
         [&shell](const Args& args, const Reply& reply) {
             // Both flags are checked for type only and their values dropped: "multiple": true
             // still gives one folder at most.
             if (auto r = calls::optional_bool_arg(args, "directory"); !r) return reply.fail(r.error());
             if (auto r = calls::optional_bool_arg(args, "multiple"); !r) return reply.fail(r.error());
             shell.open_folder([reply](std::optional<std::string> folder) {
                 // No folder chosen is a successful answer of null, not a failure.
                 reply.ok(folder ? calls::json_string(*folder) : std::string("null"));
             });
         }},
        {"dialog.message", Facility::dialog, Runs::dispatcher,
         [&shell](const Args& args, const Reply& reply) {
             auto text = dialog_text(args);
             if (!text) return reply.fail(text.error());
             shell.message(std::move(*text), [reply] { reply.ok("null"); });
         }},
        {"dialog.ask", Facility::dialog, Runs::dispatcher,
         [&shell](const Args& args, const Reply& reply) {
             auto text = dialog_text(args);
             if (!text) return reply.fail(text.error());
             // Unlike the title and kind, both labels are required.
             auto ok_label = calls::string_arg(args, "okLabel");
             if (!ok_label) return reply.fail(ok_label.error());
             auto cancel_label = calls::string_arg(args, "cancelLabel");
             if (!cancel_label) return reply.fail(cancel_label.error());
             shell.ask(std::move(*text), std::move(*ok_label), std::move(*cancel_label),
                       [reply](bool ok) { reply.ok(ok ? "true" : "false"); });
         }},
        // The shell ends the process; the answer only goes out when it could not.
        {"process.relaunch", Facility::process, Runs::dispatcher,
         [&shell](const Args&, const Reply& reply) {
             shell.relaunch();
             reply.ok("null");
         }},
        {"process.exit", Facility::process, Runs::dispatcher,
         [&shell](const Args& args, const Reply& reply) {
             auto code = calls::integer_arg(args, "code");
             if (!code) return reply.fail(code.error());
             shell.exit(static_cast<int>(*code));
             reply.ok("null");
         }},
    };
}

}  // namespace corvane_sync::core
