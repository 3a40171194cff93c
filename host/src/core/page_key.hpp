#pragma once
// Which documents may talk to the host. The web engine shows its message
// handler to every document and frame the view ever loads, so the handler
// alone can't tell the console from a page that was dropped onto the window
// or an iframe. The console's own document gets a fresh random key at
// document start, kept out of reach in a closure, and every message it posts
// carries it; a message without it came from something else and is refused.

#include <optional>
#include <string>
#include <string_view>

namespace corvane_sync::core {

class PageKey {
public:
    // A new key from the system's random source.
    static PageKey generate();
    explicit PageKey(std::string key) : key_(std::move(key)) {}

    // The script to run at document start in the top frame only. It puts
    // window.<channel>.postMessage in place, signing what it posts, but only
    // in a document whose address begins with `origin` followed by "/".
    std::string user_script(std::string_view channel, std::string_view engine_handler,
                            std::string_view origin) const;

    // The message without its key, or nothing when it does not carry it.
    std::optional<std::string_view> open(std::string_view message) const;

private:
    std::string key_;
};

}  // namespace corvane_sync::core
