// Diagnostic lines of the DXtrade connector on standard error: "always"
// lines and lines written only when QUORELL_DEBUG is set.
//
// Any thread; each line goes out in one write so lines of different threads
// do not interleave.
#pragma once

#include <string_view>

namespace quorell::dxtrade {

// Writes `line` (which ends in "\n") to standard error whatever the debug
// switch.
void diag_always(std::string_view line);
// Writes `line` only when the debug switch is on.
void diag_debug(std::string_view line);
// Whether diag_debug writes anything (read once per process).
bool dxtrade_debug_enabled();

}  // namespace quorell::dxtrade
