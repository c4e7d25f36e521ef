// The "[ws]" diagnostics of the push channel: a line writer gated by
// QUORELL_DEBUG (read once per process) and the character cut of the
// diagnostic formats ("{:.200}"). The text forms come from debug_format.hpp.
//
// Any thread; each line goes to standard error in one write so lines from
// the reader thread and the connection thread never interleave mid-line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "debug_format.hpp"

namespace quorell::dxtrade {

// Writes line plus a line feed to standard error when debugging is on.
void debug_line(std::string_view line);

// The first n characters (code points) of a UTF-8 text, never cutting a
// character.
std::string_view first_chars(std::string_view text, std::size_t n);

// A text inside double quotes with backslash escapes (the shared debug form).
inline std::string debug_quote(std::string_view text) { return debug_text(text); }

}  // namespace quorell::dxtrade
