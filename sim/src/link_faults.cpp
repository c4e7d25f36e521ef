// The simulator's link faults (see link_faults.hpp).
#include "link_faults.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorell::sim {

using nlohmann::json;

namespace {

// Plays link faults on request: control turns a POST body into one apply call and answers GET with
// the catalogue and the current state. Timed faults are deadlines on the steady clock that the
// four query methods compare with the present, so they run out without a timer. One-shot faults go
// straight out through wires_ and leave no state here. Separately, heartbeat keeps rescheduling
// itself once start_heartbeats has run and checks the fault state before it sends a frame.
struct FaultKind {
  const char* name;
  const char* what;
};

// The catalogue GET /__sim/fault shows. "seconds" 0 means until "clear".
constexpr FaultKind KINDS[] = {
    {"silent", "target push|tws|both goes silent without closing for seconds (half-open)"},
    {"heartbeats_off", "the platform stops sending heartbeat frames"},
    {"heartbeats_on", "the platform sends heartbeat frames again"},
    {"drop", "target push|tws|both: the sockets close abruptly"},
    {"refuse", "target push|tws|both refuses new connections for seconds"},
    {"expire_session", "every DXtrade login expires: REST answers 401, push sockets close"},
    {"tws_notice", "TWS sends error notice code (1100, 1101, 1102, 2103, 2105, ...) with id -1"},
    {"restart_gateway", "TWS closes every socket and refuses for seconds, then comes back"},
    {"clear", "ends every timed fault"},
};

// The notices' texts as TWS words them.
std::string notice_text(int code) {
  // A code without a text of its own still gets one, for example "Notice 1234", so any positive
  // code can be played.
  switch (code) {
    case 1100:
      return "Connectivity between IB and Trader Workstation has been lost.";
    case 1101:
      return "Connectivity between IB and Trader Workstation has been restored - data lost.";
    case 1102:
      return "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    case 2103:
      return "Market data farm connection is broken:usfarm";
    case 2104:
      return "Market data farm connection is OK:usfarm";
    case 2105:
      return "HMDS data farm connection is broken:ushmds";
    case 2106:
      return "HMDS data farm connection is OK:ushmds";
    case 2110:
      return "Connectivity between Trader Workstation and server is broken. It will be restored "
             "automatically.";
    case 2157:
      return "Sec-def data farm connection is broken:secdefil";
    case 2158:
      return "Sec-def data farm connection is OK:secdefil";
    default:
      return fmt::format("Notice {}", code);
  }
}

}  // namespace

LinkFaults::LinkFaults(FaultWires wires) : wires_(std::move(wires)) {}

// A later call only changes the period, which the running chain picks up when it next reschedules;
// a second chain would double the frames.
void LinkFaults::start_heartbeats(std::chrono::milliseconds period) {
  heartbeat_period_ = period;
  if (heartbeat_running_) return;
  heartbeat_running_ = true;
  wires_.schedule(heartbeat_period_, [this] { heartbeat(); });
}

// Reschedules even when it sends nothing, so frames resume at the next beat after "heartbeats_on"
// or the end of a silence. The callback captures this, so the object must outlive the scheduled
// calls.
void LinkFaults::heartbeat() {
  if (heartbeats_ && !push_silent()) wires_.push_raw(HEARTBEAT_FRAME);
  wires_.schedule(heartbeat_period_, [this] { heartbeat(); });
}

// A default deadline is the clock's epoch, already past, so a fault that was never set or has been
// cleared reads as off.
bool LinkFaults::push_silent() const { return Clock::now() < push_silent_until_; }
bool LinkFaults::tws_silent() const { return Clock::now() < tws_silent_until_; }
bool LinkFaults::refusing_push() const { return Clock::now() < push_refused_until_; }
bool LinkFaults::refusing_tws() const { return Clock::now() < tws_refused_until_; }

std::string LinkFaults::apply(const std::string& kind, const std::string& target, int64_t seconds,
                              int code, const std::string& text) {
  const bool push = target == "push" || target == "both";
  const bool tws = target == "tws" || target == "both";
  const bool needs_target = kind == "silent" || kind == "drop" || kind == "refuse";
  // Only these three kinds look at the target; the others ignore even a misspelt one.
  if (needs_target && !push && !tws) return "target must be push, tws or both";
  // A fault without a duration lasts until "clear" (a year is long enough).
  const auto until =
      Clock::now() + (seconds > 0 ? std::chrono::seconds(seconds) : std::chrono::hours(24 * 365));
  if (kind == "silent") {
    if (push) {
      push_silent_until_ = until;
      // The deadline makes push_silent() true, which also holds back heartbeat frames; the wire
      // acts on the sockets themselves.
      wires_.silence_push();
    }
    if (tws) tws_silent_until_ = until;
  } else if (kind == "heartbeats_off") {
    heartbeats_ = false;
  } else if (kind == "heartbeats_on") {
    heartbeats_ = true;
  } else if (kind == "drop") {
    if (push) wires_.drop_push();
    if (tws) wires_.drop_tws();
  } else if (kind == "refuse") {
    if (push) push_refused_until_ = until;
    if (tws) tws_refused_until_ = until;
  } else if (kind == "expire_session") {
    wires_.expire_sessions();
  } else if (kind == "tws_notice") {
    // control passes 0 when the body has no code, so this also catches a missing one.
    if (code <= 0) return "code is required";
    wires_.tws_notice(code, text.empty() ? notice_text(code) : text);
  } else if (kind == "restart_gateway") {
    // The refusal is set before the sockets drop, so a client that reconnects at once already
    // meets it. With seconds at 0 it lasts 3 seconds instead of until "clear".
    tws_refused_until_ = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 3);
    wires_.drop_tws();
  } else if (kind == "clear") {
    push_silent_until_ = tws_silent_until_ = {};
    push_refused_until_ = tws_refused_until_ = {};
    // Heartbeats are a plain switch without a deadline, so they have to be turned back on
    // explicitly.
    heartbeats_ = true;
  } else {
    return "unknown fault kind " + kind;
  }
  return {};
}

HttpAnswer LinkFaults::control(const HttpRequestRecord& request, bool get, bool post) {
  HttpAnswer answer;
  answer.body = "{}";
  if (get) {
    json kinds = json::array();
    for (const auto& k : KINDS) kinds.push_back(json{{"name", k.name}, {"what", k.what}});
    answer.body = json{
        {"kinds", kinds},
        {"pushSilent", push_silent()},
        {"twsSilent", tws_silent()},
        {"refusingPush", refusing_push()},
        {"refusingTws", refusing_tws()},
        {"heartbeats",
         heartbeats_}}.dump();
    return answer;
  }
  if (!post) {
    answer.status = 405;
    answer.body = json{{"error", "use GET or POST"}}.dump();
    return answer;
  }
  std::string error;
  try {
    // A body that is not JSON, lacks "kind" or has a field of the wrong type throws
    // json::exception and ends as a 400. {"kind":"silent","seconds":5} leaves the target at "both"
    // and silences both links for 5 seconds.
    const json body = json::parse(request.body);
    error = apply(body.at("kind").get<std::string>(), body.value("target", std::string("both")),
                  body.value("seconds", int64_t{0}), body.value("code", 0),
                  body.value("text", std::string()));
  } catch (const json::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    answer.status = 400;
    answer.body = json{{"error", error}}.dump();
  }
  return answer;
}

}  // namespace quorell::sim
