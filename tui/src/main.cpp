// Entry point of quorell-tui: wires the two broker connectors, each under
// the link supervisor, into the program and hands over to run_program.
// Everything else lives in the library so the tests link it.
#include "broker_links.hpp"
#include "diagnostics.hpp"
#include "program.hpp"
#include "term/crash.hpp"

int main(int argc, char** argv) {
  // Order log lines made but not yet written still reach the log on a crash.
  term::set_crash_hook(&quorell::write_pending_lines_on_crash);
  return quorell::tui::run_program(argc, argv, quorell::tui::supervised_connectors());
}
