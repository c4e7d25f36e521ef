// The one way the library and the program write diagnostic lines to standard
// error: "always" lines, debug lines behind the one debug switch
// (QUORELL_DEBUG, read once per process), and the pending order lines the
// crash handler still writes.
//
// Any thread; each call goes out in one write so lines of different threads
// do not interleave. PendingLines are published for the crash writer, which
// may run in a signal handler on any thread.
#pragma once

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

// Writes every published PendingLines to standard error with plain write
// calls: async-signal-safe, for a crash handler.
void write_pending_lines_on_crash();

}  // namespace quorell
