// Command-line parsing with CLI11. The parser throws for help, version and
// usage errors; they are turned into an exit status here.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace quorell::tui {

std::string version_text() { return std::string(QUORELL_VERSION) + " (" QUORELL_BUILD_ID ")"; }

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("Tavrin Trader TUI", "quorell-tui");
  app.set_version_flag("-V,--version", version_text());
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
  return CliOutcome{cli, 0};
}

}  // namespace quorell::tui
