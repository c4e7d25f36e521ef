// Putting the terminal back when the program crashes: SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE and std::terminate leave the alternate screen, show the
// cursor and restore the saved terminal settings, then end the process as
// the signal would have (a core dump where the system makes one).
//
// The handler runs on an alternate signal stack (so a stack overflow can
// still restore) and uses only async-signal-safe calls: write and
// tcsetattr on values stored before the crash.
//
// Thread rules: arm and disarm from the thread that owns the terminal; the
// handler itself may run on any thread.
#pragma once

#include <termios.h>

#include "term/error.hpp"

namespace term {

// Stores what to restore and installs the handlers (once per process; a
// second call only replaces the stored values). `saved` is the terminal
// state raw mode replaced.
Result<void> arm_crash_restore(int in_fd, int out_fd, const termios& saved);

// The terminal is restored by the normal path now: a later crash leaves it
// alone.
void disarm_crash_restore();

// A function the crash handler calls first, before it restores the
// terminal, on whatever thread crashed (nullptr: none). It must be
// async-signal-safe. Used to write log lines still held in memory.
void set_crash_hook(void (*hook)());

// Gives the calling thread an alternate signal stack of its own, so a stack
// overflow on that thread can still run the handler. Threads that never
// call it use their own stack for the handler.
void use_crash_stack_on_this_thread();

}  // namespace term
