// The full-screen loop of quorell-tui and the terminal set-up and restore
// around it.
//
// Thread rules: the user-interface thread (main's) only.
#pragma once

#include "app.hpp"
#include "error.hpp"

namespace quorell::tui {

// Runs until the user quits or an exit signal (SIGTERM, SIGHUP, SIGINT)
// arrives; both leave through do_disconnect and the terminal restore. A
// terminal failure restores the terminal too and is returned.
Result<void> run_tui(App& app);

}  // namespace quorell::tui
