// Command-line parsing with CLI11. The parser throws for help, version and
// usage errors; they are turned into an exit status here.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "build_id.hpp"

namespace quorell::tui {

std::string version_text() {
  return std::string(QUORELL_VERSION) + " (" + std::string(BUILD_ID) + ")";
}

std::string version_line() { return "quorell-tui " + version_text(); }

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("Tavrin Trader TUI", "quorell-tui");
  app.set_version_flag("-V,--version", version_line());
  // A usage error shows the usage line after the message.
  app.failure_message(CLI::FailureMessage::help);
  Cli cli;
  std::string config;
  std::string debug_log;
  auto* config_opt =
      app.add_option("-c,--config", config, "Path to config file")->option_text("CONFIG");
  auto* debug_opt = app.add_option("--debug-log", debug_log,
                                   "Write debug logs to this file (overrides config tui.debug_log)")
                        ->option_text("DEBUG_LOG");
  app.add_flag("--connect", cli.connect, "Connect to the broker at start");

  JournalQuery query;
  std::string since;
  std::string until;
  std::string account;
  auto* journal = app.add_subcommand(
      "journal", "Print orders and fills from the order journal (while the program runs too)");
  auto* since_opt =
      journal->add_option("--since", since, "Only orders logged on or after DATE (YYYY-MM-DD, UTC)")
          ->option_text("DATE");
  auto* until_opt =
      journal
          ->add_option("--until", until, "Only orders logged on or before DATE (YYYY-MM-DD, UTC)")
          ->option_text("DATE");
  auto* account_opt =
      journal->add_option("--account", account, "Only orders of this account")->option_text("ID");
  journal->add_flag("--csv", query.csv, "Comma-separated values, for spreadsheets and records");
  journal->add_flag("--all", query.all, "Every recorded state, not only each order's last");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    // Help and version are successes; every usage error ends with 2, the
    // status scripts expect from a command-line mistake.
    return CliOutcome{std::nullopt, code == 0 ? 0 : 2};
  }
  if (config_opt->count() > 0) cli.config = config;
  if (debug_opt->count() > 0) cli.debug_log = debug_log;
  if (journal->parsed()) {
    if (since_opt->count() > 0) query.since = since;
    if (until_opt->count() > 0) query.until = until;
    if (account_opt->count() > 0) query.account = account;
    cli.journal = query;
  }
  return CliOutcome{cli, 0};
}

}  // namespace quorell::tui
