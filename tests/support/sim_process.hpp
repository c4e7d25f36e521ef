// Test-side handle on a running quorell-sim: spawns the binary with a pipe
// on its standard input (the simulator stops when that pipe closes, so a
// crashed test binary never leaves it behind), reads the announced ports,
// talks to the control API with a tiny blocking HTTP client and stops the
// process (SIGTERM + waitpid) when destroyed. One test thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorell::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // The first header of that name (case-insensitive); empty if absent.
  std::string header(const std::string& name) const;
  // Every value of that header name, in order.
  std::vector<std::string> headers_named(const std::string& name) const;
};

// One blocking HTTP/1.1 exchange with 127.0.0.1:port ("Connection: close").
// Extra headers are sent in the given order after Host.
Result<HttpReply> http_exchange(
    uint16_t port, const std::string& method, const std::string& target,
    const std::string& body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {});

class SimProcess {
 public:
  // Starts quorell-sim with the given extra arguments (for example
  // {"--quiet-market", "--dxtrade-port", "0"}); waits for "ready".
  static Result<std::unique_ptr<SimProcess>> start(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::optional<uint16_t> dxtrade_port() const { return dxtrade_port_; }
  std::optional<uint16_t> tws_port() const { return tws_port_; }
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string base_url() const;
  pid_t pid() const { return pid_; }

  Result<HttpReply> get(const std::string& target) const;
  Result<HttpReply> post(const std::string& target, const std::string& body = {}) const;

  // Control API.
  Result<nlohmann::json> requests() const;       // recorded HTTP requests
  Result<nlohmann::json> push_received() const;  // texts the push sockets received
  Result<nlohmann::json> tws_received() const;   // TWS messages as arrays of fields
  Result<nlohmann::json> state() const;          // accounts, positions, orders, ...
  Result<void> clear() const;
  Result<void> drop() const;  // close every push socket and TWS client abruptly
  Result<void> push(const std::string& frame) const;
  // Sets one symbol's prices (fills resting orders that became marketable).
  Result<void> set_quote(const std::string& symbol, double bid, double ask, double last) const;

  // Stops the simulator now (SIGTERM, then waits); gives its exit status.
  int stop();

 private:
  SimProcess() = default;
  Result<nlohmann::json> get_json(const std::string& target) const;
  Result<void> post_ok(const std::string& target, const std::string& body) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<uint16_t> dxtrade_port_;
  std::optional<uint16_t> tws_port_;
};

}  // namespace quorell::testing
