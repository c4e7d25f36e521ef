// A connection attempt on a thread of its own, with a cancel flag: the
// connect step of a broker blocks for seconds (a login, the push channel,
// the TWS hand-shake), so it runs beside the screen and its result comes
// back through the inbox as input::Connected. Disconnecting or quitting
// while it runs sets the flag; every step of both connectors looks at it
// (DXtrade's HTTP requests from libcurl's progress callback, its push
// channel's steps and fixed waits; the IBKR steps between their bounded
// waits), so the attempt ends soon and its thread is joined.
//
// Thread rules: the object belongs to the screen's thread. The attempt's
// thread touches only what it was given by value (the configuration, the
// connect function, the flag, the inbox's sender); it never touches App.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bounded_thread.hpp"
#include "broker.hpp"
#include "config.hpp"
#include "inbox.hpp"

namespace quorell::tui {

// Turns true when whoever started an attempt wants it to end.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// A broker's connect step: ends soon (with an error) once `cancel` is set.
using ConnectFn = std::function<Result<BrokerSession>(const Config&, const CancelFlag& cancel)>;

class ConnectAttempt {
 public:
  // Starts connect(config, flag) at once; its result is posted as
  // input::Connected{generation, ...} (no result when the connector threw).
  ConnectAttempt(ConnectFn connect, Config config, Sender<Input> inbox, std::uint64_t generation);
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;
  // Cancels without waiting when nobody ended the attempt.
  ~ConnectAttempt();

  // Sets the cancel flag and waits until `deadline` for the thread to end;
  // gives whether it ended and was joined.
  bool cancel(std::chrono::steady_clock::time_point deadline);

  // Joins the thread after its result came in (it ends right after
  // posting it). Gives whether it was joined within `bound`.
  bool finished(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Whether cancel() or finished() ended the thread (joined or let go).
  bool ended_ = false;
  BoundedThread thread_;
};

}  // namespace quorell::tui
