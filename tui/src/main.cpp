// Entry point of quorell-tui: wires the broker connectors built into this
// program and hands over to run_program.
#include "program.hpp"

#if __has_include("dxtrade/connect.hpp")
#include "dxtrade/connect.hpp"
#define QUORELL_HAVE_DXTRADE 1
#endif
#if __has_include("ibkr/connect.hpp")
#include "ibkr/connect.hpp"
#define QUORELL_HAVE_IBKR 1
#endif

int main(int argc, char** argv) {
  quorell::tui::Connectors connectors;
#ifdef QUORELL_HAVE_DXTRADE
  connectors.dxtrade = [](const quorell::Config& c) { return quorell::dxtrade::connect(c); };
#endif
#ifdef QUORELL_HAVE_IBKR
  connectors.ibkr = [](const quorell::Config& c) { return quorell::ibkr::connect(c); };
#endif
  return quorell::tui::run_program(argc, argv, std::move(connectors));
}
