// Entry point of quorell-tui: wires the two broker connectors, each under
// the link supervisor, into the program and hands over to run_program.
// Everything else lives in the library so the tests link it.
#include "broker_links.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  return quorell::tui::run_program(argc, argv, quorell::tui::supervised_connectors());
}
