// quorell-sim: a DXtrade platform and a TWS gateway on loopback, the tests'
// peer and a new user's demo. Parses the command line, starts the servers,
// announces their ports on standard output and serves until SIGTERM/SIGINT
// or the end of standard input.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "diagnostics.hpp"
#include "simulator.hpp"

// Only CLI11's option set-up can throw past the parse, and only on a
// mistake in the options above, which every test run would show at once.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quorell::sim::SimOptions options;
  CLI::App app{"quorell-sim: a simulated DXtrade platform and TWS gateway on 127.0.0.1"};
  uint16_t dx_port = 0;
  auto* dx_opt =
      app.add_option("--dxtrade-port", dx_port, "DXtrade HTTP/WebSocket port (0: any free)");
  uint16_t tws_port = 0;
  auto* tws_opt = app.add_option("--tws-port", tws_port, "TWS gateway port (0: any free)");
  app.add_option("--tws-version", options.tws_max_version,
                 "newest TWS server version to negotiate (157..178, default 178)");
  app.add_option("--seed", options.seed, "seed of the price random walk");
  app.add_flag("--quiet-market", options.quiet_market, "freeze prices (deterministic tests)");
  app.add_option("--user", options.user, "DXtrade user name (default demo)");
  app.add_option("--password", options.password, "DXtrade password (default demo)");
  app.add_option("--tls-dir", options.tls_dir,
                 "serve HTTPS/WSS with a fresh CA written to DIR/ca.pem");
  app.add_flag("--demo", options.demo,
               "a lively demo account: positions, today's orders, moving quotes, fills");
  app.add_option("--orders", options.prefilled_orders, "pre-filled orders per account")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // Without a port option both servers start, each on a free port.
  const bool none = dx_opt->count() == 0 && tws_opt->count() == 0;
  if (dx_opt->count() > 0 || none) options.dxtrade_port = dx_port;
  if (tws_opt->count() > 0 || none) options.tws_port = tws_port;
  auto sim = quorell::sim::Simulator::create(options);
  if (!sim) {
    quorell::diag_always("quorell-sim: " + sim.error().text() + "\n");
    return 1;
  }
  if (auto port = (*sim)->dxtrade_port()) std::printf("dxtrade 127.0.0.1:%u\n", *port);
  if (auto port = (*sim)->tws_port()) std::printf("tws 127.0.0.1:%u\n", *port);
  std::printf("ready\n");
  std::fflush(stdout);
  (*sim)->run();
  return 0;
}
