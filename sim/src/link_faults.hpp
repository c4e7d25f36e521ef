// Link faults the simulator plays on purpose, so tests and a trader trying
// the demo can watch the program notice a sick link and heal it: a peer
// that goes silent without closing (half-open), a platform that stops its
// heartbeat frames, sockets closed abruptly, new connections refused for a
// while, an expired DXtrade session, TWS connectivity notices (1100, 1101,
// 1102, 2103, 2105…) with the socket open, and a gateway restart.
//
// The control API is POST /__sim/fault {"kind": ..., ...} (GET lists the
// kinds). The servers ask this object whether to stay silent or refuse.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "http_types.hpp"

namespace quorell::sim {

// What the faults act on, given by the simulator's assembly.
struct FaultWires {
  std::function<void()> drop_push;
  std::function<void()> drop_tws;
  // Stops every push socket's reading and writing without closing it.
  std::function<void()> silence_push;
  // Forgets every login: REST answers 401, push sockets close.
  std::function<void()> expire_sessions;
  // Sends an id -1 error notice to every TWS client; 1101 also drops the
  // clients' market-data lines, as TWS does when data was lost.
  std::function<void(int code, const std::string& text)> tws_notice;
  // Sends one raw text to every push socket (the heartbeat frame).
  std::function<void(const std::string&)> push_raw;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;
};

// The platform's heartbeat frame in the track-message-size form, and how
// often it goes out (the interval the tracking frame announces).
inline constexpr const char* HEARTBEAT_FRAME = "1|X";
inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{60000};

class LinkFaults {
 public:
  explicit LinkFaults(FaultWires wires);

  // Starts the heartbeat frames (until a "heartbeats_off" fault).
  void start_heartbeats(std::chrono::milliseconds period = HEARTBEAT_PERIOD);

  bool push_silent() const;
  bool tws_silent() const;
  bool refusing_push() const;
  bool refusing_tws() const;

  // GET /__sim/fault and POST /__sim/fault.
  HttpAnswer control(const HttpRequestRecord& request, bool get, bool post);

 private:
  using Clock = std::chrono::steady_clock;
  void heartbeat();
  // Applies one fault; an error text for a bad request.
  std::string apply(const std::string& kind, const std::string& target, int64_t seconds, int code,
                    const std::string& text);

  FaultWires wires_;
  bool heartbeats_ = true;
  std::chrono::milliseconds heartbeat_period_ = HEARTBEAT_PERIOD;
  bool heartbeat_running_ = false;
  Clock::time_point push_silent_until_{};
  Clock::time_point tws_silent_until_{};
  Clock::time_point push_refused_until_{};
  Clock::time_point tws_refused_until_{};
};

}  // namespace quorell::sim
