// Start-up in its fixed order, then the loop. Messages go to standard error
// before the screen is touched or after it is restored.
#include "program.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>

#include "cli.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "journal_report.hpp"
#include "order_logger.hpp"
#include "run_tui.hpp"
#include "startup.hpp"

namespace quorell::tui {

int run_program(int argc, const char* const* argv, Connectors connectors) {
  // A core dump would hold the password and the session's cookies in
  // clear: none is written, and other processes of the user may not attach.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The demo and the end-to-end runs keep credentials in the process's own
  // session keyring, away from the user's entries.
  if (const char* scope = std::getenv("QUORELL_KEYRING");
      scope != nullptr && std::string_view(scope) == "session")
    set_keyring_scope(KeyringScope::Session);

  // What these steps write to standard error goes through the diagnostics
  // unit, in one write once the step is over; standard output first, as
  // the tie of std::cerr to std::cout did.
  auto write_errors = [](const std::ostringstream& errors) {
    std::cout.flush();
    diag_always(errors.str());
  };
  std::ostringstream cli_errors;
  CliOutcome parsed = parse_cli(argc, argv, std::cout, cli_errors);
  write_errors(cli_errors);
  if (!parsed.cli) return parsed.exit_code;
  const Cli& cli = *parsed.cli;
  if (cli.journal) {
    std::ostringstream report_errors;
    const int code =
        run_journal_report(*cli.journal, default_journal_path(), std::cout, report_errors);
    write_errors(report_errors);
    return code;
  }

  auto path = choose_config_path(cli);
  Result<Config> config = path ? load_config(*path) : fail(path.error());
  if (!config) {
    diag_always(fmt::format("Config error: {}\n", config.error().display()));
    return 1;
  }
  // Before anything reads or writes the login, the connection thread included.
  set_credential_store(config->broker.credential_store);
  hand_over_credentials(*config, *path);
  open_debug_log(cli, *config);

  App app = make_app(std::move(*config), *path, std::move(connectors));
  // The attempt runs on its own thread while the screen comes up; keys typed
  // meanwhile wait in the terminal's input queue for the loop.
  if (cli.connect) start_connect(app);
  if (auto ran = run_tui(app); !ran) {
    diag_always(fmt::format("TUI error: {}\n", ran.error().text()));
    return 1;
  }
  return 0;
}

}  // namespace quorell::tui
