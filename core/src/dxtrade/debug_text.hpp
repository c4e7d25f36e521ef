// Text forms of the connector's diagnostic lines: the character cut of the
// diagnostic formats ("{:.200}") and the quoted form. The lines themselves
// go out through diagnostics.hpp; the other forms come from debug_format.hpp.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "debug_format.hpp"

namespace quorell::dxtrade {

// The first n characters (code points) of a UTF-8 text, never cutting a
// character.
std::string_view first_chars(std::string_view text, std::size_t n);

// A text inside double quotes with backslash escapes (the shared debug form).
inline std::string debug_quote(std::string_view text) { return debug_text(text); }

}  // namespace quorell::dxtrade
