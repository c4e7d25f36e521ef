// The simulated DXtrade platform without its sockets: the login page and
// login, session cookies, the REST interface under /api/, the push-channel
// bookkeeping (which sockets belong to which login) and the push messages
// the market's changes turn into. It records every request and every text a
// push socket received so tests can check the bytes on the wire.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "http_types.hpp"
#include "market.hpp"

namespace quorell::sim {

// What the server gives the platform for one open push socket.
struct PushSink {
  std::function<void(const std::string&)> send;  // queue one text message
  std::function<void()> drop;                    // close the TCP connection abruptly
  // Stop reading and writing without closing (a half-open link); empty: no such fault.
  std::function<void()> go_silent;
};

struct DxOptions {
  std::string user = "demo";
  std::string password = "demo";
};

// What a real platform does that a perfect one never would; changed through
// the control API and the hostile catalogue's platform kinds.
struct DxBehaviour {
  // Order records carry the order's request id as "clientOrderId".
  bool echo_request_id = true;
  // Every account switch is answered 400.
  bool refuse_switch = false;
  // Limit prices off the 0.01 tick and fractional share quantities are
  // refused (pre-check and order).
  bool strict_orders = false;
  // An unknown or expired session's REST call is redirected to the login
  // page (302) instead of answered 401.
  bool expired_redirects = false;
  // How long an idle HTTP connection is kept open. libcurl keeps its idle
  // connections up to 118 s, so a shorter time here makes it meet closed
  // ones.
  std::chrono::milliseconds http_idle{120000};
};

class DxPlatform {
 public:
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  DxPlatform(Market& market, DxOptions options, Scheduler schedule);

  // Answers one plain HTTP request (login page, /api/...). Records it.
  HttpAnswer handle(const HttpRequestRecord& request);
  // Notes when the answer to the newest recorded request was ready.
  void mark_answered(int64_t received_ns, int64_t answered_ns);
  // Checks an upgrade request for the push channel; records it. Gives the
  // login's session token, or the answer that refuses the upgrade.
  std::optional<HttpAnswer> check_push_upgrade(const HttpRequestRecord& request,
                                               std::string& session_token);
  // A push socket was accepted: sends the tracking id and the initial burst.
  int attach_push(const std::string& session_token, PushSink sink);
  void on_push_text(int connection, const std::string& text);
  void detach_push(int connection);

  const std::vector<HttpRequestRecord>& requests() const { return requests_; }
  const std::vector<std::string>& push_received() const { return push_received_; }
  const std::string& csrf_token() const { return csrf_; }
  const std::map<std::string, std::string>& user_settings() const { return settings_; }
  const DxBehaviour& behaviour() const { return behaviour_; }
  // Applies settings given as a JSON object: "echoRequestId", "refuseSwitch",
  // "strictOrders" (booleans), "httpIdleMs" (a number), "expireSessions"
  // ("401" or "redirect": every session ends now and later calls get that
  // answer). The error says what was wrong; nothing is applied then.
  Result<void> set_behaviour(const std::string& json_text);
  nlohmann::json behaviour_json() const;
  void clear_records();
  // Closes every push socket abruptly.
  void drop_push();
  // Makes every push socket silent (see PushSink::go_silent) and forgets it.
  void silence_push();
  // Forgets every login: later requests with its cookies answer 401, and
  // the push sockets close.
  void expire_sessions();
  // Sends one raw text message to every push socket.
  void push_raw(const std::string& frame);
  size_t push_connections() const { return connections_.size(); }

 private:
  struct Session {
    std::string current_account;
    std::set<std::string> quote_symbols;
  };
  struct Connection {
    std::string session;
    PushSink sink;
  };

  void record(const HttpRequestRecord& request);
  HttpAnswer login_page();
  HttpAnswer login(const HttpRequestRecord& request);
  HttpAnswer api(const HttpRequestRecord& request, const std::string& token, Session& session);
  HttpAnswer switch_account(const ParsedTarget& target, const std::string& token, Session& session);
  HttpAnswer order(const HttpRequestRecord& request, bool precheck);
  HttpAnswer cancel(const ParsedTarget& target, const Session& session);
  HttpAnswer close_position(const HttpRequestRecord& request, const Session& session);
  HttpAnswer subscribe_instruments(const HttpRequestRecord& request, const std::string& token);
  HttpAnswer subscribe_marketdata(const HttpRequestRecord& request, const std::string& token,
                                  Session& session);
  HttpAnswer suggest(const ParsedTarget& target);
  HttpAnswer instrument_info(const ParsedTarget& target);
  HttpAnswer history(const ParsedTarget& target, const std::string& token, const Session& session);
  HttpAnswer short_locate(const std::string& action, const ParsedTarget& target,
                          const Session& session);
  HttpAnswer put_settings(const HttpRequestRecord& request);
  bool owns_account(const std::string& account) const;
  void save_settings(const nlohmann::json& settings);

  void on_market(const MarketChange& change);
  void send_to_session(const std::string& token, const std::string& message);
  void send_frame_to_session(const std::string& token, const std::string& frame);
  void send_all(const std::string& message);
  // Each order's JSON text as last pushed, kept until the order changes: the
  // whole list goes out after every order, and writing every resting order
  // again each time made an order's answer grow with the orders resting on
  // the account. echoed: whether the text carries the request id, which the
  // platform's behaviour settings can turn off while the order rests.
  struct OrderText {
    SimOrder order;
    bool echoed = true;
    std::string text;
    size_t units = 0;  // UTF-16 code units of text
  };
  // The kept text of `order`, written again only when it changed.
  const OrderText& order_text(const SimOrder& order) const;
  // The ORDERS message of `account` as a whole Atmosphere frame. `as_pushed`
  // takes each order as the pushes so far described it (the market may have
  // moved on while the push waited for its turn); otherwise as it is now.
  std::string orders_frame(const std::string& account, bool as_pushed) const;
  mutable std::unordered_map<int64_t, OrderText> order_texts_;

  // The market's changes are pushed after the request that caused them has
  // been answered: an order's answer does not wait for the whole order list
  // to be written. Each change keeps the sockets it goes to and, for an
  // order, the order as it was, so the pushes are the ones an immediate
  // push would have sent, in the same order.
  struct PendingPush {
    std::vector<int> to;              // push connections, chosen when the change came
    std::vector<std::string> frames;  // ready when the change came
    // An order change: the order as it was, and the account whose list is
    // written when the push goes out.
    std::optional<SimOrder> order;
    std::string account;
  };
  void flush_pushes();
  std::vector<PendingPush> pending_;
  bool flush_scheduled_ = false;
  std::string positions_message(const std::string& account) const;
  std::string metrics_message(const std::string& account) const;
  std::string settings_message() const;

  Market& market_;
  DxOptions options_;
  Scheduler schedule_;
  std::string csrf_;
  std::map<std::string, Session> sessions_;
  std::map<int, Connection> connections_;
  int next_connection_ = 1;
  std::map<std::string, std::string> settings_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<std::string> push_received_;
  DxBehaviour behaviour_;
};

// A fresh random lower-case hexadecimal text of 2*n characters.
std::string random_hex(size_t n);
// A fresh random version-4 UUID in its hyphenated lower-case form.
std::string random_uuid();

}  // namespace quorell::sim
