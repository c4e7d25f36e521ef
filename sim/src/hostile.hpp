// The simulator's hostile mode: a catalogue of ways a broken or malicious
// platform or gateway can misbehave on live connections (malformed push
// frames, wrong-kind JSON, huge and deeply nested messages, broken HTTP
// answers, slow and cut answers, broken TWS frames), and the control that
// plays one of them on request. The catalogue is a table so tests can walk
// every kind by name.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http_types.hpp"
#include "market.hpp"

namespace quorell::sim {

// Which live connections a kind misbehaves on.
// Platform kinds change how the simulated DXtrade platform behaves from then
// on (sessions, switches, order checks, keep-alive), as real platforms do.
enum class HostileTarget { Push, Http, Tws, Platform };

std::string_view hostile_target_name(HostileTarget target);

// One thing written on the wire. For the push channel `bytes` is one text
// message, sent as it is (no Atmosphere length is added); for TWS it is raw
// bytes on the socket. `dribble` sends the bytes one at a time with that
// pause; `drop` closes the connections abruptly after the bytes.
struct HostileStep {
  std::string bytes;
  std::chrono::milliseconds dribble{0};
  bool drop = false;
};

// What the platform knows when a kind is played: order-based kinds disguise
// garbage as the platform's real orders, so a journal that kept a row for an
// order id the platform never had shows an invented order.
struct HostileContext {
  const Market& market;
  std::string dx_account;   // the platform account whose orders are used
  std::string tws_account;  // the gateway account
  int tws_version = 0;      // the server version the gateway speaks
};

struct HostileKind {
  std::string name;
  HostileTarget target;
  std::string_view what;  // one line for people
  // Push and TWS kinds: the steps, in order, with no pause between them.
  std::function<std::vector<HostileStep>(const HostileContext&)> steps;
  // HTTP kinds: the raw answer to the next trading request.
  std::function<RawAnswer()> answer;
  // Whether a sound client may end the connection over it (its stream can
  // no longer be trusted); every other kind leaves it working.
  bool ends_connection = false;
  // Platform kinds: the behaviour settings they apply (the body of the
  // control API's POST /__sim/dx-behaviour).
  std::string behaviour;
};

// Every kind, in a fixed order.
const std::vector<HostileKind>& hostile_catalogue();
const HostileKind* find_hostile(std::string_view name);

// The wires the control plays kinds on.
struct HostileWires {
  std::function<void(const std::string&)> push;  // one text message to every push socket
  std::function<void()> drop_push;
  std::function<void(const std::string&)> tws;  // raw bytes to every TWS client
  std::function<void()> drop_tws;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;
  // Applies platform behaviour settings (JSON text); the error says why not.
  std::function<Result<void>(const std::string&)> behave;
  // Holds (true) or releases (false) the gateway's own TWS frames while a
  // TWS message is dribbled, so nothing lands inside it.
  std::function<void(bool)> hold_tws;
};

// Plays kinds: push and TWS kinds at once on every live connection, HTTP
// kinds on the next trading requests ("/api/" except the login's).
class HostileControl {
 public:
  explicit HostileControl(HostileWires wires);

  // Starts the kind; the error text says why it cannot (unknown name).
  // `count` is how many trading requests an HTTP kind answers; a non-empty
  // `path` arms it for requests to that path only.
  Result<void> play(std::string_view name, const HostileContext& context, int count = 1,
                    const std::string& path = {});
  // The hostile answer this request gets, if an HTTP kind is armed for it.
  std::shared_ptr<const RawAnswer> take_answer(const HttpRequestRecord& request);
  // Drops every armed HTTP kind.
  void disarm() { armed_.clear(); }
  // How many dribbles are still going: other traffic on that wire would
  // land inside the dribbled message, so callers wait for 0.
  int busy() const { return busy_; }

 private:
  void run_steps(std::vector<HostileStep> steps, HostileTarget target);
  void dribble(const std::shared_ptr<const std::string>& bytes, size_t at,
               std::chrono::milliseconds gap, bool drop, HostileTarget target);

  HostileWires wires_;
  struct Armed {
    std::shared_ptr<const RawAnswer> answer;
    std::string path;  // empty: any trading request
  };
  std::vector<Armed> armed_;
  int busy_ = 0;
};

}  // namespace quorell::sim
