// Entry point of quorell-tui: wires the two broker connectors into the
// program and hands over to run_program. Everything else lives in the
// library so the tests link it.
#include "dxtrade/connect.hpp"
#include "dxtrade/diag.hpp"
#include "ibkr/connect.hpp"
#include "program.hpp"
#include "term/crash.hpp"

int main(int argc, char** argv) {
  // Order log lines made but not yet written still reach the log on a crash.
  term::set_crash_hook(&quorell::dxtrade::write_pending_lines_on_crash);
  quorell::tui::Connectors connectors;
  connectors.dxtrade = [](const quorell::Config& c) { return quorell::dxtrade::connect(c); };
  connectors.ibkr = [](const quorell::Config& c) { return quorell::ibkr::connect(c); };
  return quorell::tui::run_program(argc, argv, std::move(connectors));
}
