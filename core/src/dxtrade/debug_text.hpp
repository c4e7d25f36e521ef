// The "[ws]" diagnostics of the push channel: a line writer gated by
// QUORELL_DEBUG (read once per process). The text forms come from the
// shared debug_format.hpp, the character cut from diag.hpp.
//
// Any thread; each line goes to standard error in one write so lines from
// the reader thread and the connection thread never interleave mid-line.
#pragma once

#include <string_view>

#include "debug_format.hpp"
#include "dxtrade/diag.hpp"

namespace quorell::dxtrade {

// Writes line plus a line feed to standard error when debugging is on.
void debug_line(std::string_view line);

}  // namespace quorell::dxtrade
