// Orders whose fate the answer does not tell, against the simulated platform
// (quorell-sim on loopback): an order the platform took before the
// connection dropped exists there once and is shown as found; an answer that
// times out after sending is "state unknown" until the push channel tells;
// an expired session never counts an order as placed; a refused switch
// changes neither the header's account nor the one orders go to; idle
// connections the platform closed are never a reason to send twice.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "credentials.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/handle.hpp"
#include "sim_process.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace quorell::dxtrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorell::testing::ScopedEnv;
using quorell::testing::SimProcess;

ConnectOptions fast_options() {
  ConnectOptions o;
  o.timings.switch_wait = 50ms;
  o.timings.drain = 300ms;
  o.timings.drain_read_timeout = 50ms;
  o.timings.route_write_wait = 100ms;
  o.timings.unknown_order_give_up = 1500ms;
  o.push.read_timeout = 500ms;
  o.push.initial_deadline = 3000ms;
  o.push.settle = 300ms;
  o.stream.tick = 200ms;
  o.http.answer_timeout = 1000ms;
  return o;
}

// A buy limit far below the market: it rests and stays in the order list.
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

constexpr const char* LABEL = "Buy AAPL \u00d71 @ 1.00";

class OrderFateSim : public ::testing::Test {
 protected:
  void SetUp() override {
    set_keyring_scope(KeyringScope::Session);
    ASSERT_TRUE(save_credentials("demo", "demo").has_value());
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
  }

  void open(bool allow_live = false) {
    Config c;
    c.broker.choose(BrokerType::DxTrade);
    c.broker.settings_of<DxTradeSettings>().base_url = sim_->base_url();
    c.account.allow_live = allow_live;
    auto session = connect(c, fast_options());
    ASSERT_TRUE(session.has_value()) << session.error().display();
    handle_ = std::dynamic_pointer_cast<DxTradeHandle>(session->handle);
    ASSERT_NE(handle_, nullptr);
    header_account_ = session->state.current_account_id();
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    events_.emplace(std::move(stream->events));
  }

  void post_ok(const std::string& target, const json& body) {
    auto reply = sim_->post(target, body.dump());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  void play(const std::string& kind, const std::string& path = {}, int count = 1) {
    post_ok("/__sim/hostile", json{{"kind", kind}, {"count", count}, {"path", path}});
  }

  int platform_orders() {
    auto state = sim_->state();
    EXPECT_TRUE(state.has_value());
    return state ? static_cast<int>((*state)["orders"].size()) : -1;
  }

  // How many requests to `path` with `method` the platform received.
  int requests_to(const std::string& method, const std::string& path) {
    auto requests = sim_->requests();
    EXPECT_TRUE(requests.has_value());
    int n = 0;
    if (!requests) return n;
    for (const auto& r : *requests) {
      const std::string target = r["target"];
      if (r["method"] == method && target.substr(0, target.find('?')) == path) ++n;
    }
    return n;
  }

  // Reads events (applying accounts to the header's account) until a
  // Notice arrives; its text, or "" when none came in the bound (which only
  // keeps a broken connector from hanging the run).
  std::string next_notice() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      BrokerEvent e;
      auto r = events_->recv_for(e, 200ms);
      if (r == TryRecv::Closed) return "";
      if (r != TryRecv::Value) continue;
      track_header(e);
      if (auto* n = std::get_if<event::Notice>(&e)) return n->text;
    }
    return "";
  }

  // Reads what the channel has for a moment, following the header's account.
  void settle_events(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      BrokerEvent e;
      if (events_->recv_for(e, 50ms) == TryRecv::Value) track_header(e);
    }
  }

  void track_header(const BrokerEvent& e) {
    if (auto* s = std::get_if<event::AccountSwitched>(&e)) header_account_ = s->account_id;
    if (auto* a = std::get_if<event::Accounts>(&e); a && a->current) {
      header_account_ = a->current->id;
    }
  }

  // The resolution of an unknown order: in the answer when the push came
  // first, else in the next Notice.
  std::string resolution(const std::string& answer) {
    const std::string found_marker = std::string(LABEL) + ": ";
    if (auto at = answer.find(found_marker); at != std::string::npos) return answer.substr(at);
    return next_notice();
  }

  ScopedEnv env_{quorell::testing::no_proxy_env()};
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<DxTradeHandle> handle_;
  std::optional<std::string> header_account_;
  std::optional<Receiver<BrokerEvent>> events_;
};

TEST_F(OrderFateSim, AnOrderTakenBeforeTheConnectionDroppedExistsOnceAndIsFound) {
  open();
  // The pre-check goes over a connection that the order then reuses; the
  // platform takes the order and drops that connection unanswered, which is
  // when libcurl would send the order again on a fresh one.
  play("http_take_then_drop", "/api/orders/single");
  ASSERT_TRUE(sim_->clear().has_value());
  auto placed = handle_->place_order(resting_buy());
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_EQ(placed->substr(0, placed->find(ORDER_STATE_UNKNOWN) + 19),
            "The connection closed before any answer; the request was not sent a second "
            "time; order state unknown");
  EXPECT_EQ(requests_to("POST", "/api/orders/single"), 1);
  EXPECT_EQ(platform_orders(), 1);
  EXPECT_EQ(resolution(*placed), std::string(LABEL) + ": found: working");
}

TEST_F(OrderFateSim, WithoutTheRequestIdEchoTheOrderIsFoundByItsDetails) {
  open();
  post_ok("/__sim/hostile", json{{"kind", "platform_no_request_id_echo"}});
  play("http_take_then_drop", "/api/orders/single");
  auto placed = handle_->place_order(resting_buy());
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_NE(placed->find(ORDER_STATE_UNKNOWN), std::string::npos) << *placed;
  EXPECT_EQ(platform_orders(), 1);
  EXPECT_EQ(resolution(*placed), std::string(LABEL) + ": found: working");
}

TEST_F(OrderFateSim, ATimeOutAfterSendingIsUnknownThenThePlatformsTruth) {
  open();
  // Taken, then answered too slowly: the order is live.
  play("http_take_then_stall", "/api/orders/single");
  auto taken = handle_->place_order(resting_buy());
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(taken->substr(0, taken->find(ORDER_STATE_UNKNOWN) + 19),
            "Operation timed out: no whole answer within 1000 ms; order state unknown");
  EXPECT_EQ(resolution(*taken), std::string(LABEL) + ": found: working");

  // Never taken, and no answer either: the platform never shows it.
  play("http_slow_loris", "/api/orders/single");
  auto lost = handle_->place_order(resting_buy());
  ASSERT_TRUE(lost.has_value()) << lost.error().display();
  EXPECT_EQ(*lost, "Operation timed out: no whole answer within 1000 ms; order state unknown");
  EXPECT_EQ(next_notice(), std::string(LABEL) + ": did not reach the platform");
  EXPECT_EQ(platform_orders(), 1);
}

TEST_F(OrderFateSim, AnExpiredSessionNeverReportsAnOrderAsPlaced) {
  for (const char* kind : {"platform_session_expired_redirect", "platform_session_expired_401"}) {
    SCOPED_TRACE(kind);
    post_ok("/__sim/dx-behaviour", json{{"expireSessions", "401"}});  // a fresh start below
    open();
    post_ok("/__sim/hostile", json{{"kind", kind}});
    ASSERT_TRUE(sim_->clear().has_value());
    auto placed = handle_->place_order(resting_buy());
    ASSERT_FALSE(placed.has_value()) << *placed;
    EXPECT_EQ(placed.error().display(), "HTTP error: session expired");
    auto closed = handle_->close_position("P1", "AAPL");
    ASSERT_FALSE(closed.has_value()) << *closed;
    EXPECT_EQ(closed.error().display(), "HTTP error: session expired");
    auto found = handle_->search_symbol("AAP");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "HTTP error: session expired");
    EXPECT_EQ(platform_orders(), 0);
    // The order's POST was not turned into a GET of the login page.
    EXPECT_EQ(requests_to("GET", "/login"),
              std::string(kind).find("redirect") != std::string::npos ? 1 : 0)
        << "only the symbol search follows a redirect";
    EXPECT_EQ(requests_to("POST", "/api/orders/single"), 1);
  }
}

TEST_F(OrderFateSim, ARefusedSwitchChangesNeitherTheHeaderNorWhereOrdersGo) {
  open(true);
  ASSERT_EQ(header_account_, "SIM-PAPER-1");
  post_ok("/__sim/hostile", json{{"kind", "platform_refuse_switch"}});
  auto switched = handle_->switch_account("SIM-LIVE-1");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().display(),
            "HTTP error: switch to SIM-LIVE-1 refused: HTTP 400 from " + sim_->base_url() +
                "/api/accounts/switch?accountId=SIM-LIVE-1: "
                R"({"description":"Switching to SIM-LIVE-1 is not allowed","errorCode":"SWITCH_REFUSED"})");
  settle_events(500ms);
  EXPECT_EQ(header_account_, "SIM-PAPER-1");
  EXPECT_EQ(handle_->account_id(), "SIM-PAPER-1");
  ASSERT_TRUE(sim_->clear().has_value());
  ASSERT_TRUE(handle_->place_order(resting_buy()).has_value());
  auto requests = sim_->requests();
  ASSERT_TRUE(requests.has_value());
  int orders = 0;
  for (const auto& r : *requests) {
    if (r["target"] != "/api/orders/single") continue;
    ++orders;
    EXPECT_EQ(json::parse(r["body"].get<std::string>())["accountId"], "SIM-PAPER-1");
  }
  EXPECT_EQ(orders, 1);
}

TEST_F(OrderFateSim, AnAcceptedSwitchMovesOrdersWhenThePlatformConfirmsIt) {
  open(true);
  ASSERT_TRUE(handle_->switch_account("SIM-LIVE-1").has_value());
  settle_events(500ms);
  EXPECT_EQ(header_account_, "SIM-LIVE-1");
  EXPECT_EQ(handle_->account_id(), "SIM-LIVE-1");
}

TEST_F(OrderFateSim, TheGuardRefusesALiveAccountThePlatformSwitchesTo) {
  open(false);
  // A switch to a live account is refused before anything is sent.
  auto switched = handle_->switch_account("SIM-LIVE-1");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), Error::live_account_guard("SIM-LIVE-1", false));
  EXPECT_EQ(requests_to("POST", "/api/accounts/switch"), 1) << "only the connect step's";

  // The platform moves the session on its own: trading stops and says why.
  ASSERT_TRUE(
      sim_->push(R"({"type":"ACCOUNT_SWITCHED","accountId":"SIM-LIVE-1","body":{"accountId":"SIM-LIVE-1"}})")
          .has_value());
  EXPECT_EQ(next_notice(),
            "Blocked: the platform switched to SIM-LIVE-1, a live account; orders are refused "
            "(enable allow_live to trade live)");
  ASSERT_TRUE(sim_->clear().has_value());
  auto placed = handle_->place_order(resting_buy());
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), Error::live_account_guard("SIM-LIVE-1", false));
  EXPECT_EQ(requests_to("POST", "/api/orders/single"), 0);
}

TEST_F(OrderFateSim, IdleConnectionsThePlatformClosedNeverCostASecondOrder) {
  post_ok("/__sim/hostile", json{{"kind", "platform_short_keepalive"}});
  open();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Longer than the platform keeps an idle connection, far shorter than
    // libcurl does: the pooled connection is dead when the order comes.
    std::this_thread::sleep_for(600ms);
    auto placed = handle_->place_order(resting_buy());
    ASSERT_TRUE(placed.has_value()) << placed.error().display();
    EXPECT_EQ(placed->find(ORDER_STATE_UNKNOWN), std::string::npos) << *placed;
  }
  EXPECT_EQ(platform_orders(), 3);
}

TEST_F(OrderFateSim, StrictPlatformsRefuseOffTickPricesAndFractionalShares) {
  open();
  post_ok("/__sim/hostile", json{{"kind", "platform_strict_orders"}});
  OrderRequest off_tick = resting_buy();
  off_tick.limit_price = 1.005;
  auto placed = handle_->place_order(off_tick);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(
      placed.error().display(),
      "HTTP error: HTTP 400 from " + sim_->base_url() +
          "/api/orders/single: "
          R"({"description":"Limit price 1.005 is not a multiple of the tick 0.01","errorCode":"INVALID_ORDER"})");
  OrderRequest fractional = resting_buy();
  fractional.quantity = 1.5;
  placed = handle_->place_order(fractional);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().display(),
            "HTTP error: HTTP 400 from " + sim_->base_url() +
                "/api/orders/single: "
                R"({"description":"Quantity 1.5 is not a whole number of shares","errorCode":"INVALID_ORDER"})");
  EXPECT_EQ(platform_orders(), 0);
}

}  // namespace
}  // namespace quorell::dxtrade
