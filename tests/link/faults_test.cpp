// Both connectors under the link supervisor against the simulator's link
// faults: what the link events say for each fault, that the link heals by
// itself when the peer comes back, and that an order that changed while the
// link was down arrives with the new connection's snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "credentials.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"
#include "link_supervisor.hpp"
#include "loopback_http_server.hpp"
#include "sim_process.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace quorell {
namespace {

using quorell::testing::SimProcess;

// Turns a link event into one line for comparison. The attempt number appears for Reconnecting
// alone and the reason only when there is one, so the results look like "RECONNECTING 1: push
// channel: IO error: End of file" or plain "CONNECTED".
std::string link_line(const event::Link& l) {
  std::string line = link_status_text(l.status);
  if (l.status == event::LinkStatus::Reconnecting) line += " " + std::to_string(l.attempt);
  if (!l.reason.empty()) line += ": " + l.reason;
  return line;
}

// Reads events until `done` holds for a Link event, collecting the link
// lines (a bounded wait: 60 s at most).
std::vector<std::string> links_until(Receiver<BrokerEvent>& events,
                                     const std::function<bool(const event::Link&)>& done,
                                     std::vector<BrokerEvent>* others = nullptr) {
  // The result includes the line that ended the wait. Events after it stay in the channel for the
  // next call, so a test can follow one phase of the link after another.
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent e;
    auto got = events.recv_for(e, 200ms);
    if (got == TryRecv::Closed) {
      // Ending without a match adds a line of its own, here and after the loop. A comparison then
      // fails with the link's history in the message, and back() has something to return even if
      // no link event came.
      out.push_back("closed");
      return out;
    }
    if (got != TryRecv::Value) continue;
    if (auto* l = std::get_if<event::Link>(&e)) {
      out.push_back(link_line(*l));
      if (done(*l)) return out;
    } else if (others) {
      // Other events are kept only if the caller passed a list; otherwise they are dropped. The
      // list holds what came before the matching link event, not what follows it.
      others->push_back(std::move(e));
    }
  }
  out.push_back("timed out");
  return out;
}

bool connected(const event::Link& l) { return l.status == event::LinkStatus::Connected; }
bool stale(const event::Link& l) { return l.status == event::LinkStatus::Stale; }

// Link lines with the reconnect attempts' repeats folded: "RECONNECTING n:
// reason" lines after the first keep only their reason's first words.
std::vector<std::string> without_retries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A retry line is left out whole when the last kept line is also RECONNECTING and the reason
    // contains "Reconnect failed". So "RECONNECTING 1: push channel: ...", "RECONNECTING 2:
    // Reconnect failed: ...", "CONNECTED" becomes the first and the last. How many attempts are
    // made depends on timing, and expected lists could not be exact without this. A RECONNECTING
    // line with another reason stays.
    if (l.rfind("RECONNECTING", 0) == 0 && !out.empty() &&
        out.back().rfind("RECONNECTING", 0) == 0 &&
        l.find("Reconnect failed") != std::string::npos) {
      continue;
    }
    out.push_back(l);
  }
  return out;
}

// Short waits between attempts, capped at 500 ms, so that several attempts fit into the 2 s for
// which some faults refuse the link.
ReconnectPolicy quick_policy() {
  ReconnectPolicy p;
  p.first = 100ms;
  p.cap = 500ms;
  return p;
}

// Insists that the simulator took the request, so that a mistyped fault is not mistaken for a link
// that survived it. The fatal assertions return from this helper, not from the test that called
// it.
void post_control(SimProcess& sim, const std::string& target, const std::string& body) {
  auto r = sim.post(target, body);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->status, 200) << r->body;
}

void post_fault(SimProcess& sim, const std::string& body) { post_control(sim, "/__sim/fault", body); }

// --- DXtrade -------------------------------------------------------------

dxtrade::ConnectOptions fast_dx(std::shared_ptr<const std::atomic<bool>> cancel = nullptr) {
  // Shortens the connector's waits so that a fault shows within seconds. Those under stream depend
  // on each other: with a probe after 300 ms and 300 ms to answer, silence can be reported as
  // stale well before dead_after gives the link up. The 2 s also appear in an expected text below
  // and have to change together with it.
  dxtrade::ConnectOptions o;
  o.timings.switch_wait = 50ms;
  o.timings.drain = 300ms;
  o.timings.drain_read_timeout = 50ms;
  o.timings.route_write_wait = 100ms;
  o.push.read_timeout = 500ms;
  o.push.initial_deadline = 3000ms;
  o.push.settle = 300ms;
  // Lets the supervisor call off a connect that is under way. The first connect passes nothing, as
  // no supervisor exists yet.
  o.push.cancel = std::move(cancel);
  o.stream.tick = 50ms;
  o.stream.probe_after = 300ms;
  o.stream.answer_within = 300ms;
  o.stream.dead_after = 2s;
  return o;
}

class DxTradeLink : public ::testing::Test {
 protected:
  // The order counts: the credentials are stored before the connect that needs them, and the
  // supervisor takes over a session that is already connected. The first connect is made directly,
  // so a failure there is reported as such and not retried.
  void SetUp() override {
    set_keyring_scope(KeyringScope::Session);
    ASSERT_TRUE(save_credentials("demo", "demo").has_value());
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
    config_.broker.choose(BrokerType::DxTrade);
    config_.broker.settings_of<DxTradeSettings>().base_url = sim_->base_url();
    auto first = dxtrade::connect(config_, fast_dx());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    session_ = supervise(
        std::move(*first),
        [config = config_](const ReconnectRequest& r) {
          // The captured configuration is const inside the lambda and serves each reconnect, so a
          // copy is changed. The account comes from the request: the reconnect has to return to
          // the account in use when the link broke, which need not be the one configured at first.
          Config c = config;
          c.account.id = r.account_id;
          return dxtrade::connect(c, fast_dx(r.cancel));
        },
        quick_policy());
    auto started = std::move(*session_.streamer).start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    events_.emplace(std::move(started->events));
    // Takes the first CONNECTED off the channel. A test that waits for connected after a fault
    // would otherwise be satisfied by this one and end before the fault had any effect.
    ASSERT_EQ(links_until(*events_, connected), std::vector<std::string>{"CONNECTED"});
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and the handle may then be null. The disconnect
    // comes while the simulator is still running, since the members are destroyed only afterwards.
    if (session_.handle) session_.handle->disconnect();
  }

  // Declared first, so it is in force before the other members are built and is undone after they
  // are gone. The simulator is likewise declared before the session and outlives it.
  testing::ScopedEnv env_{testing::no_proxy_env()};
  std::unique_ptr<SimProcess> sim_;
  Config config_;
  BrokerSession session_;
  std::optional<Receiver<BrokerEvent>> events_;
};

// All cases run on one supervised session, so each also shows that the link was fit for use again
// after the fault before it.
TEST_F(DxTradeLink, EachFaultIsReportedAndTheLinkHealsByItself) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::function<bool(const event::Link&)> until;
    std::vector<std::string> expected;
    // Whether an attempt must have been refused before the one that worked.
    bool refused = false;
  };
  // In the third case the refusal is posted before the drop. The other way round, the first
  // reconnect could slip in before the refusal took hold. In the silent case nothing closes the
  // socket, so the connector has to find out by itself: first STALE, then a reconnect once the 2 s
  // are over.
  const std::vector<Case> cases = {
      {"push channel closed abruptly",
       {R"({"kind":"drop","target":"push"})"},
       connected,
       {"RECONNECTING 1: push channel: IO error: End of file", "CONNECTED"}},
      {"session expired",
       {R"({"kind":"expire_session"})"},
       connected,
       {"RECONNECTING 1: push channel: IO error: End of file", "CONNECTED"}},
      {"platform refuses for 2 s after the drop",
       {R"({"kind":"refuse","target":"push","seconds":2})", R"({"kind":"drop","target":"push"})"},
       connected,
       {"RECONNECTING 1: push channel: IO error: End of file", "CONNECTED"},
       true},
      {"half-open: the platform goes silent without closing",
       {R"({"kind":"silent","target":"push","seconds":30})"},
       connected,
       {"STALE: the platform does not answer", "RECONNECTING 1: the platform was silent for 2 s",
        "CONNECTED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.faults) post_fault(*sim_, f);
    auto all = links_until(*events_, c.until);
    // The folded lines are compared with the expected ones, while the check below reads the
    // unfolded list, because folding removes the very line it looks for.
    EXPECT_EQ(without_retries(all), c.expected);
    // The reason on attempt 2 tells how attempt 1 ended, so this line proves that one attempt was
    // made and failed.
    const bool failed_attempt = std::any_of(all.begin(), all.end(), [](const std::string& l) {
      return l.rfind("RECONNECTING 2: Reconnect failed: ", 0) == 0;
    });
    // Compared for equality, so it works both ways: the refused case must show a failed attempt,
    // and the other three must heal at the first one.
    EXPECT_EQ(failed_attempt, c.refused) << ::testing::PrintToString(all);
    // Faults can outlast their case: the silence is set for 30 s but noticed after 2. Left in
    // place it would spoil whatever follows.
    post_fault(*sim_, R"({"kind":"clear"})");
  }
}

// The fill happens while no event can reach the client, so it can be learnt only from the state
// fetched on reconnecting.
TEST_F(DxTradeLink, AnOrderFilledWhileTheLinkWasDownArrivesWithTheSnapshot) {
  OrderRequest resting{.symbol = "AAPL",
                       .side = trading::Side::Buy,
                       .quantity = 5,
                       .order_type = trading::OrderType::Limit,
                       .limit_price = 1.0,
                       .time_in_force = trading::TimeInForce::Day,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
  auto placed = session_.handle->place_order(resting);
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  // Refusing first and dropping second keeps the link down for up to 2 s, which leaves time to
  // move the market before the connector is back.
  post_fault(*sim_, R"({"kind":"refuse","target":"push","seconds":2})");
  post_fault(*sim_, R"({"kind":"drop","target":"push"})");
  // While the link is down the market falls through the limit: it fills.
  ASSERT_TRUE(sim_->set_quote("AAPL", 0.5, 0.6, 0.55).has_value());
  std::vector<BrokerEvent> others;
  auto lines = links_until(*events_, connected, &others);
  // The filled order is searched for in the events gathered up to this line, so the snapshot has
  // to be delivered before CONNECTED is reported.
  ASSERT_EQ(lines.back(), "CONNECTED");
  bool filled = false;
  for (const auto& e : others) {
    if (auto* o = std::get_if<event::Orders>(&e)) {
      for (const auto& order : o->orders) {
        // Two words are accepted for a filled order here, so the test does not depend on which of
        // them the snapshot uses.
        if (order.instrument == "AAPL" && order.status == "COMPLETED") filled = true;
        if (order.instrument == "AAPL" && order.status == "FILLED") filled = true;
      }
    }
  }
  EXPECT_TRUE(filled) << "no filled AAPL order in the reconnect's events";
}

// --- IBKR ----------------------------------------------------------------

class IbkrLink : public ::testing::Test {
 protected:
  // Set up like the DXtrade fixture, with one difference: the reconnects share state with the
  // first connection through the order book.
  void SetUp() override {
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
    config_.broker.choose(BrokerType::Ibkr);
    config_.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:" + std::to_string(*sim_->tws_port());
    auto first = ibkr::connect(config_);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // As the program does: every reconnect carries the first connection's
    // order book (its client id, its order keys, its id sequence).
    std::shared_ptr<ibkr::OrderBook> book = ibkr::order_book_of(*first);
    ASSERT_NE(book, nullptr);
    session_ = supervise(
        std::move(*first),
        [config = config_, book](const ReconnectRequest& r) {
          Config c = config;
          c.account.id = r.account_id;
          return ibkr::connect(c, book, r.cancel);
        },
        quick_policy());
    auto started = std::move(*session_.streamer).start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    events_.emplace(std::move(started->events));
    ASSERT_EQ(links_until(*events_, connected), std::vector<std::string>{"CONNECTED"});
  }
  void TearDown() override {
    if (session_.handle) session_.handle->disconnect();
  }

  std::unique_ptr<SimProcess> sim_;
  Config config_;
  BrokerSession session_;
  std::optional<Receiver<BrokerEvent>> events_;
};

// These notices arrive on a socket that stays open, so the link goes STALE and back without any
// RECONNECTING line. Both comparisons expect exactly one line and would fail on a needless
// reconnect.
TEST_F(IbkrLink, NoticesMarkTheLinkStaleAndRestoreIt) {
  const std::string lost =
      "STALE: TWS 1100: Connectivity between IB and Trader Workstation has been lost.";
  struct Case {
    const char* name;
    int down;
    int up;
    std::string stale_line;
  };
  // The pairs show which notice ends which trouble: 1101 and 1102 both end 1100, 1102 also ends
  // 2110, and the data farm's 2103 is ended by 2104. Each case leaves the link connected, as the
  // next one requires.
  const Case cases[] = {
      {"IB lost, restored with data kept", 1100, 1102, lost},
      {"IB lost, restored with data lost", 1100, 1101, lost},
      {"TWS-server link broken", 2110, 1102,
       "STALE: TWS 2110: Connectivity between Trader Workstation and server is broken. It will "
       "be restored automatically."},
      {"market-data farm broken", 2103, 2104,
       "STALE: TWS 2103: Market data farm connection is broken:usfarm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    post_fault(*sim_, R"({"kind":"tws_notice","code":)" + std::to_string(c.down) + "}");
    EXPECT_EQ(links_until(*events_, stale), std::vector<std::string>{c.stale_line});
    post_fault(*sim_, R"({"kind":"tws_notice","code":)" + std::to_string(c.up) + "}");
    std::vector<BrokerEvent> others;
    EXPECT_EQ(links_until(*events_, connected, &others), std::vector<std::string>{"CONNECTED"});
  }
}

// After 1101 TWS has dropped its subscriptions although the socket never closed. Without asking
// again, the link would read CONNECTED while quotes and account data stood still.
TEST_F(IbkrLink, AfterDataLostTheQuotesPositionsOrdersAndMetricsAreAskedForAgain) {
  ASSERT_TRUE(session_.handle->subscribe_quotes({"AAPL"}).has_value());
  // Starts the simulator's record afresh after the subscription. The same requests were sent while
  // connecting and subscribing, and they would otherwise satisfy the check without anything being
  // asked again.
  ASSERT_TRUE(sim_->clear().has_value());
  post_fault(*sim_, R"({"kind":"tws_notice","code":1100})");
  post_fault(*sim_, R"({"kind":"tws_notice","code":1101})");
  std::vector<BrokerEvent> others;
  EXPECT_EQ(links_until(*events_, connected, &others).back(), "CONNECTED");
  // The gateway saw the requests again: reqMktData (1), reqPositions (61),
  // reqAllOpenOrders (16), reqAccountSummary (62).
  std::vector<std::string> wanted = {"1", "61", "16", "62"};
  // CONNECTED may be reported before the requests have reached the gateway, so the record is read
  // up to 50 times, 100 ms apart, about 5 s in all. Ids already found stay struck off, so the
  // requests may come in any order.
  for (int tries = 0; tries < 50 && !wanted.empty(); ++tries) {
    auto received = sim_->tws_received();
    ASSERT_TRUE(received.has_value());
    for (const auto& fields : *received) {
      // The first field of a recorded message is its type, as text; that is why the wanted ids are
      // strings.
      auto id = fields.at(0).get<std::string>();
      std::erase(wanted, id);
    }
    if (!wanted.empty()) std::this_thread::sleep_for(100ms);
  }
  // The message after << is evaluated only when the check fails, and then the list is not empty,
  // so front() is valid.
  EXPECT_TRUE(wanted.empty()) << "not asked again: " << wanted.front();
}

TEST_F(IbkrLink, ADroppedSocketOrARestartedGatewayReconnectsByItself) {
  post_fault(*sim_, R"({"kind":"drop","target":"tws"})");
  EXPECT_EQ(
      without_retries(links_until(*events_, connected)),
      (std::vector<std::string>{
          "RECONNECTING 1: failed to fill whole buffer: TWS closed the connection", "CONNECTED"}));
  // The gateway stays away for 2 s, so the number and wording of the lines in between can vary.
  // Just the first and the last are therefore fixed, where the plain drop before it is compared in
  // full.
  post_fault(*sim_, R"({"kind":"restart_gateway","seconds":2})");
  auto lines = without_retries(links_until(*events_, connected));
  // Rules out a list of one line, such as "timed out" alone, where front and back would be the
  // same entry.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(),
            "RECONNECTING 1: failed to fill whole buffer: TWS closed the connection");
  EXPECT_EQ(lines.back(), "CONNECTED");
}

// The order id in "Order 7 submitted".
int32_t submitted_id(const std::string& answer) {
  // In "Order 7 submitted" the first space is at 5, so the text from 6 on is "7 submitted"; stol
  // reads the 7 and stops at the space.
  const auto space = answer.find(' ');
  return static_cast<int32_t>(std::stol(answer.substr(space + 1)));
}

// Reads events until the order with TWS id `id` is reported working (a
// bounded wait: 20 s at most).
bool order_working(Receiver<BrokerEvent>& events, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent e;
    if (events.recv_for(e, 200ms) != TryRecv::Value) continue;
    if (const auto* o = std::get_if<event::Orders>(&e)) {
      // Looks through all the orders of an event, since a snapshot can list several. Link events
      // met on the way are used up, so this may be called only while no link change is being
      // waited for.
      for (const auto& order : o->orders) {
        if (order.order_id == id && order.status == "WORKING") return true;
      }
    }
  }
  return false;
}

// The client ids of every startApi (71) the gateway received.
std::vector<std::string> start_api_client_ids(SimProcess& sim) {
  // In a startApi message the field at 0 is the type and the one at 2 is the client id. Each
  // connection sends one, so the list shows under which id each of them came.
  std::vector<std::string> ids;
  auto received = sim.tws_received();
  if (!received) return ids;
  for (const auto& fields : *received) {
    if (fields.at(0).get<std::string>() == "71") ids.push_back(fields.at(2).get<std::string>());
  }
  return ids;
}

// The three steps are a resting order, a reconnect that is held up because its client id is taken,
// and then a new order and a cancel of the old one. The last step works only if the client id and
// the id sequence both survived.
TEST_F(IbkrLink, AReconnectKeepsItsClientIdAndItsOrdersAcrossTheDrop) {
  OrderRequest resting{.symbol = "AAPL",
                       .side = trading::Side::Buy,
                       .quantity = 5,
                       .order_type = trading::OrderType::Limit,
                       .limit_price = 1.0,
                       .time_in_force = trading::TimeInForce::Day,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
  auto before = session_.handle->place_order(resting);
  ASSERT_TRUE(before.has_value()) << before.error().display();
  // The order rests at the gateway before the link goes.
  ASSERT_TRUE(order_working(*events_, std::to_string(submitted_id(*before))));
  // Another session holds the client id while the link is down (as TWS
  // does while it has not yet noticed the old socket is gone): the
  // reconnect waits for its own id instead of moving to the next one, where
  // the order placed before would be beyond its reach.
  post_control(*sim_, "/__sim/tws/occupy-client-id", R"({"clientId": 2001, "occupied": true})");
  post_fault(*sim_, R"({"kind":"drop","target":"tws"})");
  // Attempt 3 means that two reconnects have failed. Connected is accepted as an end as well, so
  // that a reconnect which wrongly gets through under another id fails the next assertion at once
  // instead of after the full wait.
  const auto lines = links_until(*events_, [](const event::Link& l) {
    return l.status == event::LinkStatus::Connected ||
           (l.status == event::LinkStatus::Reconnecting && l.attempt >= 3);
  });
  // rfind with position 0 tests for a prefix: it gives 0 if the line starts with the text, and
  // npos if not.
  ASSERT_EQ(lines.back().rfind("RECONNECTING 3: Reconnect failed: ", 0), 0u)
      << ::testing::PrintToString(lines);
  // 326 is the TWS error for a client id in use. Finding it shows that the attempts failed for the
  // intended reason and not because the gateway was unreachable.
  EXPECT_NE(lines.back().find("326"), std::string::npos) << lines.back();
  // Once the id is free, the retries under way have to succeed without further help.
  post_control(*sim_, "/__sim/tws/occupy-client-id", R"({"clientId": 2001, "occupied": false})");
  EXPECT_EQ(links_until(*events_, connected).back(), "CONNECTED");

  for (const auto& id : start_api_client_ids(*sim_)) EXPECT_EQ(id, "2001");
  // The id sequence went on: the next order's id is above the first's, and
  // the order placed before the drop is still this client's to cancel.
  auto after = session_.handle->place_order(resting);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_GT(submitted_id(*after), submitted_id(*before));
  // The old order is cancelled by the TWS id it was placed under, through the same supervised
  // handle, with no new key looked up in a snapshot.
  auto cancelled = session_.handle->cancel_order("", std::to_string(submitted_id(*before)));
  EXPECT_TRUE(cancelled.has_value()) << cancelled.error().display();
}

TEST_F(IbkrLink, ASilentGatewayTurnsStale) {
  // The silence lasts much longer than the wait for STALE needs, so the gateway cannot start
  // answering again before the state is reported.
  post_fault(*sim_, R"({"kind":"silent","target":"tws","seconds":60})");
  EXPECT_EQ(links_until(*events_, stale), std::vector<std::string>{"STALE: TWS does not answer"});
  // Ends the silence before TearDown disconnects, so the session closes against a gateway that
  // answers.
  post_fault(*sim_, R"({"kind":"clear"})");
}

}  // namespace
}  // namespace quorell
