// The whole program behind main(): start-up, the loop, exit status.
//
// Thread rules: main's thread, once.
#pragma once

#include "app.hpp"

namespace quorell::tui {

// Returns the process exit status: 0 after quitting, 1 for a configuration
// or terminal failure, 2 for a command-line mistake.
int run_program(int argc, const char* const* argv, Connectors connectors);

}  // namespace quorell::tui
