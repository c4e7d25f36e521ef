// The command line of quorell-tui: `-c/--config CONFIG`, `--debug-log
// DEBUG_LOG`, `--connect`, the `journal` subcommand, plus the parser's own
// -h/--help and -V/--version.
//
// Thread rules: called once from main, before any other thread exists.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "journal_report.hpp"

namespace quorell::tui {

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> debug_log;
  // Connect at start, as if c were the first key.
  bool connect = false;
  // `quorell-tui journal …`: print the journal instead of starting the screen.
  std::optional<JournalQuery> journal;
};

// What parsing decided: run with `cli`, or end the process with exit_code
// (0 after help or version, 2 after a usage error).
struct CliOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// "0.1.0 (1a2b3c4d)": the program version and eight hex digits of the build.
std::string version_text();

// What --version prints: "quorell-tui 0.1.0 (1a2b3c4d)".
std::string version_line();

// Parses argv; help, version and usage errors are printed to out/err in the
// parser's standard form.
CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quorell::tui
