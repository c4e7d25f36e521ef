// The program's debug log: one process-wide slot holding an optional open
// file, the only destination of the terminal program's own diagnostic lines.
// An open file is the only switch; no environment variable turns lines on.
//
// Thread rules: any thread may call these; each line is written under the
// slot's lock, so lines never interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorell::tui {

// "~/rest" becomes "$HOME/rest" (or "./rest" without HOME); other paths are
// returned unchanged.
std::string expand_debug_log_path(std::string_view path);

// Opens a log file for appending: created 0600 (an existing one readable by
// others is narrowed to 0600), never through a symbolic link, its missing
// parent directory created 0700. Gives the descriptor, or -1.
int open_private_log(const std::string& path);

// Opens path with open_private_log and puts it in the slot, closing a file that was open before.
// Fails silently: when the file cannot be opened the slot keeps what it had.
void init_debug_log(std::string_view path);

// Writes text exactly as given (callers end it with "\n") when a file is
// open; does nothing otherwise. Write errors are ignored.
void debug_line(std::string_view text);

// Whether a debug log file is open.
bool debug_log_open();

// A duplicate of the open file's descriptor (the caller closes it), used to
// point standard error at the log while the screen is up.
std::optional<int> dup_debug_log_fd();

// Closes the file and empties the slot (tests and orderly shutdown).
void close_debug_log();

}  // namespace quorell::tui
