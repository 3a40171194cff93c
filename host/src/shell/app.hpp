#pragma once
// The wxWidgets application object: builds the window over what start-up
// prepared and runs the main loop.

#include <memory>
#include <string>

#include <wx/app.h>

#include "app_context.hpp"
#include "core/bridge.hpp"
#include "share/share.hpp"
#include "update/service.hpp"
#include "wx_shell_port.hpp"

namespace corvane_sync::shell {

// What start-up hands to the application; it outlives the main loop.
struct ShellParts {
    const AppContext* context = nullptr;
    WxShellPort* port = nullptr;
    share::Share* sharing = nullptr;
    update::Service* updates = nullptr;
    // Why the window could not be made; wx deletes the App on its way out,
    // so the text lives with start-up.
    std::string* failure = nullptr;
};

class App : public wxApp {
public:
    explicit App(ShellParts parts) : parts_(std::move(parts)) {}

    bool OnInit() override;
    int OnExit() override;

private:
    ShellParts parts_;
    std::unique_ptr<core::Bridge> bridge_;
};

}  // namespace corvane_sync::shell
