/*
 * Passes on settings compiled into the program and joins package name and version with "@"; the
 * function-local static is built once even when several threads make the first call together.
 */
#include "config.hpp"

#include "build_settings.hpp"

namespace corvane_sync::core::config {

const std::string& release_name() {
    static const std::string name = std::string(package_name) + "@" + std::string(version);
    return name;
}

std::string_view crash_dsn() { return build_settings::crash_dsn; }
std::string_view update_endpoint() { return build_settings::update_endpoint; }
std::string_view update_public_key() { return build_settings::update_public_key; }
std::string_view dev_server_url() { return build_settings::dev_server_url; }

}  // namespace corvane_sync::core::config
