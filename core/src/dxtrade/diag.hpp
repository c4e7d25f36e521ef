// Diagnostic lines of the DXtrade connector on standard error: "always"
// lines and lines written only when QUORELL_DEBUG is set.
//
// Any thread; each line goes out in one write so lines of different threads
// do not interleave. PendingLines are published for the crash writer, which
// may run in a signal handler on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorell::dxtrade {

// Writes `line` (which ends in "\n") to standard error whatever the debug
// switch.
void diag_always(std::string_view line);
// Writes `line` only when the debug switch is on.
void diag_debug(std::string_view line);
// Whether diag_debug writes anything (read once per process).
bool dxtrade_debug_enabled();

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

}  // namespace quorell::dxtrade
