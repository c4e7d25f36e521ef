// Entry point of quorell-tui: wires the two broker connectors into the
// program and hands over to run_program. Everything else lives in the
// library so the tests link it.
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  quorell::tui::Connectors connectors;
  connectors.dxtrade = [](const quorell::Config& c) { return quorell::dxtrade::connect(c); };
  connectors.ibkr = [](const quorell::Config& c) { return quorell::ibkr::connect(c); };
  return quorell::tui::run_program(argc, argv, std::move(connectors));
}
