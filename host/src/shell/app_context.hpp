#pragma once
// Everything fixed at build time that the window needs: identity, the
// window's settings, where the page comes from and the page's files. Built
// once at start-up, read-only afterwards.

#include <functional>
#include <span>
#include <string>

#include "core/assets.hpp"

namespace corvane_sync::shell {

struct AppContext {
    std::string product_name;
    std::string window_title;
    int min_width = 0;
    int min_height = 0;
    std::string version;
    // The page's first URL: our scheme, or the development server.
    std::string start_url;
    std::span<const core::EmbeddedFile> page_files;
};

// The context of this build; an error text when the build is unusable (no
// page to show).
corvane_sync_server::Result<AppContext> build_app_context();

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it. An error text (with the system's reason) when the thread
// cannot be made.
corvane_sync_server::Result<void> run_on_large_stack(const char* name, std::size_t stack_bytes,
                                                    std::function<void()> work);

}  // namespace corvane_sync::shell
