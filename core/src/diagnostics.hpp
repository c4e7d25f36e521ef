// The one way the library and the program write diagnostic lines. Two
// destinations: standard error ("always" lines, and debug lines behind the
// one debug switch, QUORELL_DEBUG, read once per process), and the program's
// debug log, an optional private file named by the configuration or the
// command line (its lines are written while it is open; it is a destination,
// not a second switch). Plus the pending order lines the crash handler still
// writes.
//
// Any thread. Each destination has one lock, and each line is written whole
// under it, so lines of different threads never interleave, however long.
// PendingLines are published for the crash writer, which may run in a signal
// handler on any thread and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorell {

// Whether a value of QUORELL_DEBUG turns the debug lines on: any value that
// is well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
// U+10FFFF), the empty text included. An unset variable (nullptr) or one that
// is not UTF-8 does not.
bool debug_switch_enables(const char* value);

// Whether diag_debug writes anything: QUORELL_DEBUG read once, on first use.
bool debug_enabled();

// Writes `text` (whole lines, each ending in "\n") to standard error whatever
// the debug switch.
void diag_always(std::string_view text);
// Writes `text` only when the debug switch is on.
void diag_debug(std::string_view text);

// "Always" lines made before a request and written once it is out, so the
// log costs the request nothing on its way. Until written they are
// published where write_pending_lines_on_crash finds them: a crash in
// between still puts them in the log (a crash just after their write may
// put them there twice). When too many are pending at once the lines are
// written at once instead, as diag_always would.
class PendingLines {
 public:
  explicit PendingLines(std::string text);
  PendingLines(const PendingLines&) = delete;
  PendingLines& operator=(const PendingLines&) = delete;
  // Writes them if write() did not.
  ~PendingLines();
  // Writes the lines (once; later calls do nothing).
  void write();

 private:
  std::string text_;
  // The slot they are published in, or -1 (written, or never published).
  int slot_ = -1;
};

// "~/rest" becomes "$HOME/rest" (or "./rest" without HOME); other paths are
// returned unchanged.
std::string expand_debug_log_path(std::string_view path);

// Opens a log file for appending: created 0600 (an existing one readable by
// others is narrowed to 0600), never through a symbolic link, its missing
// parent directory created 0700. Gives the descriptor, or -1.
int open_private_log(const std::string& path);

// Opens path (after expand_debug_log_path) with open_private_log and makes it
// the debug log, closing a file that was open before. Fails silently: when the
// file cannot be opened the debug log keeps what it had.
void init_debug_log(std::string_view path);

// Writes text exactly as given (callers end it with "\n") to the debug log
// when one is open; does nothing otherwise. Write errors are ignored.
void debug_line(std::string_view text);

// Whether a debug log file is open.
bool debug_log_open();

// A duplicate of the debug log's descriptor (the caller closes it), used to
// point standard error at the log while the screen is up.
std::optional<int> dup_debug_log_fd();

// Closes the debug log (tests and orderly shutdown).
void close_debug_log();

// Writes every published PendingLines to standard error with plain write
// calls: async-signal-safe, for a crash handler.
void write_pending_lines_on_crash();

}  // namespace quorell
