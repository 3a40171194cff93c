#pragma once
// The window's icons (PNG files made from the app's SVG at build time,
// compiled in), smallest first.

#include <span>

namespace corvane_sync::shell {

std::span<const std::span<const unsigned char>> window_icons();

}  // namespace corvane_sync::shell
