/*
 * Makes a random key, writes it into a script that puts it before each message the document posts,
 * and strips it again from what arrives. The script and the check must come from the same PageKey:
 * messages posted under another key are refused.
 */
#include "core/page_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace corvane_sync::core {

PageKey PageKey::generate() {
    std::array<std::uint8_t, 24> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so each pass continues at `got` until all
    // 24 are filled.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without randomness there is no key worth the name; nothing can go on.
        if (n < 0) throw std::runtime_error("the system gave no random bytes for the page's key");
        got += static_cast<std::size_t>(n);
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (auto b : bytes) {
        // High half first: 0xa7 gives "a7", so 24 bytes become 48 digits.
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 15]);
    }
    return PageKey(std::move(key));
}

std::string PageKey::user_script(std::string_view channel, std::string_view engine_handler,
                                 std::string_view origin) const {
    // JSON strings are JavaScript string literals.
    const auto literal = [](std::string_view text) { return boost::json::serialize(boost::json::string(text)); };
    std::string script = "(() => {\n";
    script += "  if (!String(location.href).startsWith(" + literal(std::string(origin) + "/") + ")) return;\n";
    // Pasted in as an expression, not quoted like the other values, so it must be valid
    // JavaScript.
    script += "  const handler = " + std::string(engine_handler) + ";\n";
    script += "  if (!handler) return;\n";
    script += "  const post = handler.postMessage.bind(handler);\n";
    script += "  const key = " + literal(key_) + ";\n";
    // defineProperty's defaults make the property read-only and non-configurable, and freeze does
    // the same for its postMessage.
    script += "  Object.defineProperty(window, " + literal(channel) +
              ", {value: Object.freeze({postMessage: (text) => post(key + String(text))})});\n";
    script += "})();\n";
    return script;
}

std::optional<std::string_view> PageKey::open(std::string_view message) const {
    if (message.size() < key_.size()) return std::nullopt;
    // Compared in full whatever the first difference, so that timing tells a
    // guessing page nothing.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < key_.size(); ++i) differ |= static_cast<unsigned char>(message[i] ^ key_[i]);
    if (differ != 0) return std::nullopt;
    // A view into the caller's message, which must outlive it.
    return message.substr(key_.size());
}

}  // namespace corvane_sync::core
