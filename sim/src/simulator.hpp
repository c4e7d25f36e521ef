// The simulator as one object: the market, the DXtrade platform and (when
// enabled) the TWS gateway, their listeners on 127.0.0.1, the market clock
// and the control API under /__sim/. `run` drives everything on the calling
// thread; `stop` may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "http_types.hpp"

namespace quorell::sim {

struct SimOptions {
  std::optional<uint16_t> dxtrade_port;  // absent: no DXtrade platform
  std::optional<uint16_t> tws_port;      // absent: no TWS gateway
  uint64_t seed = 1;
  bool quiet_market = false;
  std::string user = "demo";
  std::string password = "demo";
  std::string tls_dir;  // empty: plain HTTP/WS
  int prefilled_orders = 0;
  bool demo = false;  // the lively demo account (demo_account.hpp)
  int tws_max_version = 178;  // the newest TWS server version to negotiate
  bool stop_on_stdin_eof = true;
  bool stop_on_signals = true;
};

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> create(const SimOptions& options);
  ~Simulator();

  std::optional<uint16_t> dxtrade_port() const;
  std::optional<uint16_t> tws_port() const;
  // Serves until stop(), SIGTERM/SIGINT or end of standard input.
  void run();
  void stop();

 private:
  struct Impl;
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorell::sim
