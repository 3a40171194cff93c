#pragma once
// The pure parts of the page-embedding step: which MIME type a page file is
// served with and how bytes and names are written into C++ source.

#include <ostream>
#include <string>
#include <string_view>

namespace corvane_sync::embed {

// Bumped when the generated source changes shape, so old outputs are redone.
inline constexpr std::string_view format_version = "corvane-embed-3";

// The Content-Type for a page file, by its extension (case-insensitive);
// text types carry their charset.
std::string_view mime_type_for(std::string_view path);

// A C++ string literal with the same bytes.
std::string cpp_string_literal(std::string_view text);

// "0x1f,0x8b,..." with a line break every few dozen bytes.
void write_byte_list(std::ostream& out, std::string_view bytes);

}  // namespace corvane_sync::embed
