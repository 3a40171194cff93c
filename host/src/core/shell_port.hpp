#pragma once
// What the toolkit-free core needs from the window shell. The wx shell
// implements it; tests implement it with a loopback transport or a recorder.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calls/table.hpp"

namespace corvane_sync::core {

enum class DialogKind { info, warning, error };

struct DialogText {
    std::string title;
    std::string message;  // "\n" separates lines
    DialogKind kind = DialogKind::info;
};

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // Runs a script in the page. Callable from any thread; the shell carries
    // it to the main thread and runs it there in call order.
    virtual void run_script(std::string script) = 0;

    // Native dialogs, called on the main thread; each completes once, on the
    // main thread, through its callback.
    virtual void open_folder(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void message(DialogText text, std::function<void()> done) = 0;
    virtual void ask(DialogText text, std::string ok_label, std::string cancel_label,
                     std::function<void(bool ok)> done) = 0;

    // Ends the process after starting the executable again with the same
    // arguments / ends the process with the code. Main thread.
    virtual void relaunch() = 0;
    virtual void exit(int code) = 0;
};

// The page's calls the shell answers: "dialog.open_folder", "dialog.message",
// "dialog.ask", "process.relaunch" and "process.exit".
std::vector<calls::Command> shell_commands(ShellPort& shell);

}  // namespace corvane_sync::core
