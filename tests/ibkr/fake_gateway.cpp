// A TWS stand-in for the connector tests (see fake_gateway.hpp).
#include "fake_gateway.hpp"

#include <algorithm>

namespace ibkr_test {

namespace {

// Plays the server end of a TWS connection on its own thread, so a test can drive a real client
// against scripted answers. run() does the handshake, then loops: read a request, append it to the
// log, answer it from the scenario, wake waiting tests. Test threads meanwhile push messages
// through send() and watch the log through wait_for(). One mutex guards writes to the socket and
// another guards the log, while the stop and closed flags are atomics.
std::string field(const std::string& piped, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = piped.find('|', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return piped.substr(start, piped.find('|', start) - start);
}

// The search restarts from the beginning after each replacement, so id must not itself contain
// "{id}".
std::string with_id(std::string text, const std::string& id) {
  for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) {
    text.replace(at, 4, id);
  }
  return text;
}

}  // namespace

// thread_ is declared last in the class, so every member run() touches is already built when the
// thread starts. Keep it last.
FakeGateway::FakeGateway(Scenario scenario)
    : scenario_(std::move(scenario)), thread_([this] { run(); }) {}

// Joins before any member is destroyed. stop_ is read only in the request loop, so with no client
// connected the join can last as long as the accept timeout.
FakeGateway::~FakeGateway() {
  stop_ = true;
  thread_.join();
}

// Called from both the gateway thread and test threads; the lock keeps two messages from mixing on
// the socket.
void FakeGateway::send(const std::string& piped) {
  std::lock_guard lock(send_mutex_);
  tws_.send(piped);
}

void FakeGateway::run() {
  if (!tws_.accept(std::chrono::seconds(30)) || !tws_.read_hello()) return;
  {
    std::lock_guard lock(send_mutex_);
    tws_.send("178|20250425 15:23:54 EST|");
  }
  auto start = tws_.read_message();
  if (!start) return;
  {
    // Logged before the refusal check, so a test can see the startApi of a refused client too.
    std::lock_guard lock(log_mutex_);
    log_.push_back(*start);
  }
  logged_.notify_all();
  if (!scenario_.refused_client_ids.empty() &&
      std::find(scenario_.refused_client_ids.begin(), scenario_.refused_client_ids.end(),
                field(*start, 2)) != scenario_.refused_client_ids.end()) {
    send("4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique "
         "client id.||");
    tws_.close_client();
    closed_ = true;
    logged_.notify_all();
    return;
  }
  if (scenario_.close_after_start_api) {
    tws_.close_client();
    closed_ = true;
    return;
  }
  send("15|1|" + scenario_.accounts + "|");
  send("9|1|" + std::to_string(scenario_.next_id) + "|");
  while (!stop_) {
    // The short timeout lets the loop look at stop_ again about every 50 ms when the client is
    // quiet.
    auto m = tws_.read_message(std::chrono::milliseconds(50));
    if (!m) {
      if (tws_.peer_closed()) {
        closed_ = true;
        logged_.notify_all();
        return;
      }
      continue;
    }
    {
      // The request is visible here before it is answered, so a wait_for() that returns does not
      // prove the reply has gone out.
      std::lock_guard lock(log_mutex_);
      log_.push_back(*m);
    }
    if (!scenario_.close_on.empty() && field(*m, 0) == scenario_.close_on) {
      tws_.close_client();
      closed_ = true;
      logged_.notify_all();
      return;
    }
    answer(*m);
    logged_.notify_all();
  }
}

// Runs only on the gateway thread, so market_data_type_ needs no lock. A request id with no branch
// here is logged but gets no reply.
void FakeGateway::answer(const std::string& r) {
  const std::string id = field(r, 0);
  if (id == "17") {
    send("15|1|" + scenario_.accounts_on_request.value_or(scenario_.accounts) + "|");
  } else if (id == "61") {
    for (const auto& row : scenario_.position_rows) send("61|3|" + row);
    send("62|1|");
  } else if (id == "16") {
    for (const auto& m : scenario_.open_order_messages) send(m);
    send("53|1|");
  } else if (id == "62") {
    const std::string req = field(r, 2);
    for (const auto& row : scenario_.summary_rows) send("63|1|" + req + "|" + row);
    send("64|1|" + req + "|");
  } else if (id == "8") {
    send("9|1|" + std::to_string(scenario_.ids_answer.value_or(scenario_.next_id)) + "|");
  } else if (id == "4") {
    // A scripted reply wins over answer_cancel; with neither, the cancel meets silence. By default
    // "4|1|77|" yields a Cancelled status for order 77.
    if (!scenario_.cancel_reply.empty()) {
      for (const auto& m : scenario_.cancel_reply) send(with_id(m, field(r, 2)));
    } else if (scenario_.answer_cancel) {
      send("3|" + field(r, 2) + "|Cancelled|0|10|0|1|0|0|7||0|");
    }
  } else if (id == "9") {
    for (const auto& m : scenario_.contract_reply) send(with_id(m, field(r, 2)));
  } else if (id == "81") {
    // This request carries no version field, so its id is field 1 rather than 2.
    for (const auto& m : scenario_.symbols_reply) send(with_id(m, field(r, 1)));
  } else if (id == "59") {
    market_data_type_ = std::stoi(field(r, 2));
  } else if (id == "1") {
    const std::string ticker = field(r, 2);
    if (scenario_.live_data) {
      send("58|1|" + ticker + "|1|");
      send("1|6|" + ticker + "|1|189.52|300|1|");
      send("1|6|" + ticker + "|2|189.55|200|1|");
    } else if (market_data_type_ == 3) {
      send("58|1|" + ticker + "|3|");
      send("4|2|" + ticker +
           "|10167|Requested market data is not subscribed. Displaying delayed market data.||");
      send("1|6|" + ticker + "|68|188.5|100|0|");
    } else {
      send("4|2|" + ticker + "|354|Requested market data is not subscribed.||");
    }
  }
}

std::optional<std::string> FakeGateway::wait_for(const std::string& prefix, std::size_t after,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(log_mutex_);
  std::optional<std::string> found;
  // The predicate runs before the first wait, so a request already logged at index `after` or
  // later returns at once. Matching is by plain prefix: "1" would also match "16|", so end the id
  // with its bar.
  logged_.wait_for(lock, timeout, [&] {
    for (std::size_t i = after; i < log_.size(); ++i) {
      if (log_[i].rfind(prefix, 0) == 0) {
        found = log_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> FakeGateway::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

std::size_t FakeGateway::log_size() const {
  std::lock_guard lock(log_mutex_);
  return log_.size();
}

std::optional<std::string> FakeGateway::last_id_of(const std::string& prefix) {
  // wait_for() takes and releases log_mutex_ itself, so it must run before the lock below. The log
  // only grows, so the match is still there afterwards.
  if (!wait_for(prefix)) return std::nullopt;
  std::lock_guard lock(log_mutex_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) {
      // The id is the field after the message id (and the version, when the prefix has one).
      std::size_t fields = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '|'));
      return field(*it, fields);
    }
  }
  return std::nullopt;
}

bool FakeGateway::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(log_mutex_);
  // closed_ also becomes true when the gateway hangs up first, as on close_on.
  return logged_.wait_for(lock, timeout, [&] { return closed_.load(); });
}

}  // namespace ibkr_test
