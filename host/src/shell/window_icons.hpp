#pragma once
// The window's icons (PNG files from host/icons, compiled in), smallest
// first.

#include <span>

namespace corvane_sync::shell {

std::span<const std::span<const unsigned char>> window_icons();

}  // namespace corvane_sync::shell
