// Putting the terminal into the state a full-screen program needs and back:
// raw mode (termios), the alternate screen (ESC[?1049h / ESC[?1049l),
// bracketed paste (ESC[?2004h / ESC[?2004l) and the cursor (ESC[?25l /
// ESC[?25h). Whatever is changed is undone in reverse
// order, exactly once, however the program ends its loop.
//
// Signals: install_exit_signal_flags() makes SIGTERM, SIGHUP and SIGINT only
// record which signal arrived; the program's loop asks exit_signal() when it
// wakes and leaves normally, so the restore runs on the UI thread and never
// inside a signal handler. install_resize_flag() does the same for SIGWINCH
// (take_resize()). Every one of these handlers also makes signal_wake_fd()
// readable, so a thread that waits on the keyboard without a time-out wakes
// for a signal too, whichever thread the signal was delivered to.
// Only the UI thread may use these, except exit_signal(), take_resize(),
// signal_wake_fd() and drain_signal_wake(), which any thread may call.
#pragma once

#include <termios.h>

#include <string_view>

#include "term/error.hpp"

namespace term {

inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
// Pasted text then arrives between ESC[200~ and ESC[201~, so the key decoder
// can tell it from typed keys.
inline constexpr std::string_view ENABLE_BRACKETED_PASTE = "\x1b[?2004h";
inline constexpr std::string_view DISABLE_BRACKETED_PASTE = "\x1b[?2004l";

// Writes all of `bytes` to `fd` (retrying short writes and EINTR).
Result<void> write_all(int fd, std::string_view bytes);

// Raw mode on a terminal: no echo, no line buffering, no signal keys, no
// input or output translation, reads return as soon as one byte is there.
// The settings found before are saved and restored byte for byte.
class RawMode {
 public:
  static Result<RawMode> enable(int fd);

  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_), active_(o.active_) {
    o.active_ = false;
  }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { (void)restore(); }

  // Puts the saved settings back; later calls do nothing.
  Result<void> restore();
  bool active() const { return active_; }
  const termios& saved() const { return saved_; }

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved), active_(true) {}

  int fd_;
  termios saved_;
  bool active_;
};

// Raw mode on `in_fd`, then the alternate screen with bracketed paste on
// `out_fd`. restore() (and the destructor) turn bracketed paste off and leave
// the alternate screen first and raw mode last, once.
class TerminalGuard {
 public:
  static Result<TerminalGuard> enter(int in_fd, int out_fd);

  TerminalGuard(TerminalGuard&& o) noexcept
      : raw_(std::move(o.raw_)), out_fd_(o.out_fd_), alternate_(o.alternate_) {
    o.alternate_ = false;
  }
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard() { (void)restore(); }

  // Leaves the alternate screen, then restores the saved terminal settings.
  // Both steps are tried even when the first fails; the first failure is
  // returned. Later calls do nothing and succeed.
  Result<void> restore();
  bool active() const { return alternate_ || raw_.active(); }
  // The terminal settings raw mode replaced (what a crash restore puts back).
  const termios& saved_settings() const { return raw_.saved(); }

 private:
  TerminalGuard(RawMode raw, int out_fd) : raw_(std::move(raw)), out_fd_(out_fd) {}

  RawMode raw_;
  int out_fd_;
  bool alternate_ = false;
};

// Installs handlers for SIGTERM, SIGHUP and SIGINT that only store the
// signal's number in an atomic flag (and make signal_wake_fd() readable).
Result<void> install_exit_signal_flags();
// Installs a handler for SIGWINCH that only records that the window's size
// changed (and makes signal_wake_fd() readable).
Result<void> install_resize_flag();
// Whether SIGWINCH arrived since the last call; clears the record.
bool take_resize();
// Readable after any of the signals above arrived, until drained; -1
// before a handler is installed. One thread should poll it (the key reader)
// and pass the news on.
int signal_wake_fd();
// Empties signal_wake_fd(); gives whether a signal had made it readable.
bool drain_signal_wake();
// The number of the last exit signal received, or 0 when none arrived.
int exit_signal();
// Forgets a received signal (for tests that raise one).
void clear_exit_signal();

}  // namespace term
