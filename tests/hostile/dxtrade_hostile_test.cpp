// The DXtrade connector against a platform that misbehaves on purpose: every
// push-channel and HTTP kind of the simulator's hostile catalogue on a live
// session. For each kind the connector must neither crash nor hang, must
// make up no order from garbage, and must either keep working (a quote set
// afterwards still arrives, an order still goes through) or end the push
// channel cleanly.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "credentials.hpp"
#include "dxtrade/connect.hpp"
#include "hostile.hpp"
#include "loopback_http_server.hpp"
#include "sim_process.hpp"

namespace quorell::dxtrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorell::sim::find_hostile;
using quorell::sim::hostile_catalogue;
using quorell::sim::HostileTarget;
using quorell::testing::ScopedEnv;
using quorell::testing::SimProcess;

std::vector<std::string> kinds_of(HostileTarget target) {
  std::vector<std::string> names;
  for (const auto& k : hostile_catalogue()) {
    if (k.target == target) names.push_back(k.name);
  }
  return names;
}

ConnectOptions fast_options() {
  ConnectOptions o;
  o.timings.switch_wait = 50ms;
  o.timings.drain = 300ms;
  o.timings.drain_read_timeout = 50ms;
  o.timings.route_write_wait = 100ms;
  o.push.read_timeout = 500ms;
  o.push.initial_deadline = 3000ms;
  o.push.settle = 300ms;
  o.stream.tick = 200ms;
  // Small enough that the 8 MB answers meet the size limit and the dribbled
  // one the answer clock without a long wait.
  o.http.max_answer_bytes = 1024 * 1024;
  o.http.answer_timeout = 2000ms;
  return o;
}

// A buy limit far below the market: it rests, so every order stays in the
// platform's list.
OrderRequest resting_buy() {
  return OrderRequest{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 1,
                      .order_type = trading::OrderType::Limit,
                      .limit_price = 1.0,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
}

// What the event channel delivered until the sentinel quote or its end.
struct Watched {
  bool sentinel = false;
  bool closed = false;
  std::vector<Order> orders;  // every order of every Orders event
};

class DxTradeHostile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    set_keyring_scope(KeyringScope::Session);
    ASSERT_TRUE(save_credentials("demo", "demo").has_value());
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
    Config c;
    c.broker.choose(BrokerType::DxTrade);
    c.broker.settings_of<DxTradeSettings>().base_url = sim_->base_url();
    auto session = connect(c, fast_options());
    ASSERT_TRUE(session.has_value()) << session.error().display();
    handle_ = session->handle;
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    events_.emplace(std::move(stream->events));
    ASSERT_TRUE(handle_->subscribe_quotes({"AAPL"}).has_value());
    // A real order first: the order-based kinds disguise garbage as it.
    auto placed = handle_->place_order(resting_buy());
    ASSERT_TRUE(placed.has_value()) << placed.error().display();
    auto ids = platform_order_ids();
    ASSERT_EQ(ids.size(), 1u);
    // Everything of the connect burst and the first order is read before
    // the hostile kind starts.
    ASSERT_TRUE(watch(100.01).sentinel);
  }

  std::set<std::string> platform_order_ids() {
    std::set<std::string> ids;
    auto state = sim_->state();
    EXPECT_TRUE(state.has_value());
    if (!state) return ids;
    for (const auto& o : (*state)["orders"])
      ids.insert(std::to_string(o["orderId"].get<int64_t>()));
    return ids;
  }

  void play(const std::string& kind, int count = 1) {
    auto reply = sim_->post("/__sim/hostile", json{{"kind", kind}, {"count", count}}.dump());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // The text with the platform's URL written "{base}".
  std::string with_base(std::string text) {
    const std::string base = sim_->base_url();
    for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      text.replace(at, base.size(), "{base}");
    }
    return text;
  }

  void disarm() {
    auto reply = sim_->post("/__sim/hostile", R"({"disarm":true})");
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // Sets AAPL's bid to `bid` and reads events until that quote arrives or
  // the channel ends. The platform writes the quote after everything the
  // kind pushed, so it marks the end of the kind. The bound only keeps a
  // hung connector from hanging the test run.
  Watched watch(double bid) {
    Watched out;
    auto set = sim_->set_quote("AAPL", bid, bid + 0.02, bid + 0.01);
    EXPECT_TRUE(set.has_value());
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      BrokerEvent e;
      auto r = events_->recv_for(e, 200ms);
      if (r == TryRecv::Closed) {
        out.closed = true;
        return out;
      }
      if (r != TryRecv::Value) continue;
      if (auto* orders = std::get_if<event::Orders>(&e)) {
        out.orders.insert(out.orders.end(), orders->orders.begin(), orders->orders.end());
      }
      if (auto* q = std::get_if<event::Quote>(&e);
          q && q->quote.symbol == "AAPL" && q->quote.bid == bid) {
        out.sentinel = true;
        return out;
      }
    }
    ADD_FAILURE() << "neither the sentinel quote nor the end of the channel came";
    return out;
  }

  // Every order the connector reported is one the platform really has.
  void expect_only_real_orders(const Watched& w) {
    const auto real = platform_order_ids();
    for (const Order& o : w.orders) {
      ASSERT_TRUE(o.order_id.has_value()) << "an order without an id was reported";
      EXPECT_TRUE(real.count(*o.order_id)) << "made-up order id " << *o.order_id;
    }
  }

  ScopedEnv env_{quorell::testing::no_proxy_env()};
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<BrokerHandle> handle_;
  std::optional<Receiver<BrokerEvent>> events_;
};

class DxTradePushKinds : public DxTradeHostile {};

TEST_P(DxTradePushKinds, SurvivesOrEndsCleanlyAndInventsNoOrder) {
  const auto* kind = find_hostile(GetParam());
  ASSERT_NE(kind, nullptr);
  play(kind->name);
  Watched w = watch(101.01);
  expect_only_real_orders(w);
  if (kind->ends_connection) {
    EXPECT_TRUE(w.closed) << "the push channel went on after a stream it cannot trust";
  } else {
    EXPECT_TRUE(w.sentinel) << "the push channel stopped";
  }

  // Trading goes over HTTP and still works; a live channel reports it.
  auto placed = handle_->place_order(resting_buy());
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_EQ(platform_order_ids().size(), 2u);
  if (!w.closed) {
    Watched after = watch(102.01);
    EXPECT_TRUE(after.sentinel);
    expect_only_real_orders(after);
    EXPECT_FALSE(after.orders.empty()) << "the new order was not reported";
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DxTradePushKinds,
                         ::testing::ValuesIn(kinds_of(HostileTarget::Push)),
                         [](const auto& info) { return info.param; });

class DxTradeHttpKinds : public DxTradeHostile {};

std::string outcome(const Result<std::string>& r) {
  return r.has_value() ? "ok: " + *r : "error: " + r.error().display();
}

std::string outcome(const Result<std::vector<SymbolSuggest>>& r) {
  return r.has_value() ? "ok: " + std::to_string(r->size()) + " suggestions"
                       : "error: " + r.error().display();
}

// What each call gives back over each hostile answer, "{base}" standing for
// the platform's URL. An order whose request went out but whose answer is
// cut, oversized, slow, not HTTP or not the JSON object the platform answers
// a taken order with may be live: its fate is "order state unknown", never an
// error that invites a second press. A lookup's broken answer is an error.
struct HttpExpectation {
  std::string place_order;
  std::string search_symbol;
  // The platform takes the request before the answer goes wrong.
  bool platform_takes = false;
};

const std::string JSON_EOF =
    "IO error: Failed to read JSON: [json.exception.parse_error.101] parse error at line 1, "
    "column {}: syntax error while parsing value - unexpected end of input; expected '[', '{{', "
    "or a literal";

std::string json_eof_at(int column) { return fmt::format(fmt::runtime(JSON_EOF), column); }

std::string unknown(const std::string& why) { return "ok: " + why + "; order state unknown"; }

const std::map<std::string, HttpExpectation>& http_expectations() {
  static const std::map<std::string, HttpExpectation> table = [] {
    std::map<std::string, HttpExpectation> t;
    const std::string unexpected = unknown("unexpected answer");
    auto same = [&](const char* kind, const std::string& error) {
      t[kind] = {unknown(error), "error: HTTP error: " + error};
    };
    t["http_malformed_json"] = {unexpected, "error: " + json_eof_at(27)};
    t["http_wrong_kind_json"] = {
        unexpected,
        "error: IO error: Failed to read JSON: [json.exception.out_of_range.406] number overflow "
        "parsing '1e400'"};
    t["http_empty_body"] = {unexpected, "error: " + json_eof_at(1)};
    t["http_invalid_utf8"] = {
        unexpected,
        "error: IO error: Failed to read JSON: [json.exception.parse_error.101] parse error at "
        "line 1, column 13: syntax error while parsing value - invalid string: ill-formed UTF-8 "
        "byte; last read: '\"\xff'"};
    same("http_huge_json", "The answer is larger than 1048576 bytes; refused");
    t["http_deep_json"] = {unexpected,
                           "error: IO error: Failed to read JSON: recursion limit exceeded"};
    same("http_huge_error", "The answer is larger than 1048576 bytes; refused");
    // A 4xx is the platform's refusal: nothing was placed.
    t["http_control_bytes_error"] = {
        "error: HTTP error: HTTP 400 from {base}/api/orders/single: "
        "\x1b[2J\x1b[H\x1b]0;pwned\x07\r\n" +
            std::string(1, '\0') + "\x7f",
        "error: HTTP error: HTTP 400 from {base}/api/suggest?text=AAP: "
        "\x1b[2J\x1b[H\x1b]0;pwned\x07\r\n" +
            std::string(1, '\0') + "\x7f"};
    same("http_bad_status_line", "Unsupported response code in HTTP response");
    same("http_not_http", "Received HTTP/0.9 when not allowed");
    same("http_bad_headers", "Invalid Content-Length: value");
    same("http_length_longer", "transfer closed with 99987 bytes remaining to read");
    t["http_length_shorter"] = {
        unexpected,
        "error: IO error: Failed to read JSON: [json.exception.parse_error.101] parse error at "
        "line 1, column 4: syntax error while parsing object key - invalid string: missing "
        "closing quote; last read: '\"o'; expected string literal"};
    same("http_bad_chunks", "Illegal or missing hexadecimal sequence in chunked-encoding");
    // The pre-check's reused connection closes unanswered and is not sent
    // again; the order then goes over a fresh connection.
    same("http_close_before_answer", "Empty reply from server");
    same("http_close_mid_headers", "The connection closed inside the answer's headers");
    same("http_close_mid_body", "transfer closed with 10 bytes remaining to read");
    same("http_slow_loris", "Operation timed out: no whole answer within 2000 ms");
    t["http_take_then_drop"] = {unknown("Empty reply from server"),
                                "error: HTTP error: Empty reply from server", true};
    t["http_take_then_stall"] = {unknown("Operation timed out: no whole answer within 2000 ms"),
                                 "error: HTTP error: Operation timed out: no whole answer within "
                                 "2000 ms",
                                 true};
    return t;
  }();
  return table;
}

TEST_P(DxTradeHttpKinds, TheCallReturnsAndTheNextOneWorks) {
  const auto* kind = find_hostile(GetParam());
  ASSERT_NE(kind, nullptr);
  // Every request of the call meets the hostile answer: the order's
  // pre-check, the order, and any request curl repeats on a fresh
  // connection when a reused one closed without answering.
  play(kind->name, 8);
  auto placed = handle_->place_order(resting_buy());
  disarm();
  const auto expected = http_expectations().find(kind->name);
  ASSERT_NE(expected, http_expectations().end()) << "no expectation for " << kind->name;
  std::string got = with_base(outcome(placed));
  if (expected->second.platform_takes) {
    // The push channel may show the taken order before the answer fails;
    // the outcome then says so at once.
    const std::string found = "; Buy AAPL \u00d71 @ 1.00: found: working";
    if (got.size() > found.size() && got.ends_with(found)) got.resize(got.size() - found.size());
  }
  EXPECT_EQ(got, expected->second.place_order);
  // The order reached the platform at most once, and only when the platform
  // took it; no order is made up from the answer.
  size_t orders = expected->second.platform_takes ? 2u : 1u;
  EXPECT_EQ(platform_order_ids().size(), orders);

  // A lookup whose JSON answer is read meets it too.
  play(kind->name, 8);
  auto found = handle_->search_symbol("AAP");
  disarm();
  EXPECT_EQ(with_base(outcome(found)), expected->second.search_symbol);

  // The platform answers properly again: so does the connector.
  auto again = handle_->place_order(resting_buy());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_THAT(*again, ::testing::StartsWith(R"({"orderId":)")) << "placed as taken";
  EXPECT_EQ(platform_order_ids().size(), orders + 1);
  Watched w = watch(103.01);
  EXPECT_TRUE(w.sentinel);
  expect_only_real_orders(w);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DxTradeHttpKinds,
                         ::testing::ValuesIn(kinds_of(HostileTarget::Http)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorell::dxtrade
