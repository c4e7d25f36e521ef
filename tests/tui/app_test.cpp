// The loop's work on App without a terminal: connecting through injected
// connectors, events and the journal, the session's order list, selection
// clamping, the active symbol, disconnecting and today's order range.
#include "app.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "credentials.hpp"
#include "diagnostics.hpp"
#include "fake_broker.hpp"
#include "order_logger.hpp"
#include "records.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

using quorell::testing::FakeBroker;

// A broker that records what the loop asks of it; it refuses quote
// subscriptions, which the loop ignores.
std::shared_ptr<FakeBroker> recording_broker() {
  auto broker = std::make_shared<FakeBroker>("dxtrade");
  broker->subscribe_answer = fail(Error::http("subscription refused"));
  return broker;
}

// Hands the loop a channel whose sending side the test keeps, or fails.
class TestStreamer : public BrokerStreamer {
 public:
  TestStreamer(std::optional<Receiver<BrokerEvent>> events, std::optional<Error> failure)
      : events_(std::move(events)), failure_(std::move(failure)) {}
  Result<StartedStream> start() && override {
    if (failure_) return fail(*failure_);
    return StartedStream{std::move(*events_)};
  }

 private:
  std::optional<Receiver<BrokerEvent>> events_;
  std::optional<Error> failure_;
};

Order order(std::optional<std::string> chain, std::optional<std::string> id,
            std::optional<std::string> time, std::string instrument = "AAPL") {
  Order o;
  o.order_chain_id = std::move(chain);
  o.order_id = std::move(id);
  o.transaction_time = std::move(time);
  o.instrument = std::move(instrument);
  return o;
}

using quorell::testing::account;

Position position(std::optional<std::string> symbol) {
  return quorell::testing::position(std::move(symbol), 1.0);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ =
        fs::path(testing::test_home()) / "logs" /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    init_debug_log(log_path_.string());
    app_.config.broker.choose(BrokerType::DxTrade);
  }
  void TearDown() override {
    do_disconnect(app_);
    wait_for_journals(app_, std::chrono::seconds(10));
    close_debug_log();
  }

  std::string debug_text() { return read_text(log_path_); }

  // Turns the loop (without drawing) until the attempt has an outcome. The
  // bound only keeps a broken build from hanging; nothing is timed.
  void advance_until_settled() {
    advance_until([this] { return !app_.connecting; });
  }

  // Turns the loop until `done` holds: events cross the forwarder's thread
  // on their way to the inbox.
  template <typename Done>
  void advance_until(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      advance(app_);
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done()) << "the inbox never brought what the test waits for";
  }

  void post_event(BrokerEvent event) {
    app_.inbox.post(input::Event{app_.generation, std::move(event), {}});
  }

  App app_;
  fs::path log_path_;
};

TEST_F(AppTest, ASessionIsTakenOverAndItsOrdersReachTheJournal) {
  auto handle = recording_broker();
  auto [events_tx, events_rx] = make_channel<BrokerEvent>();
  auto shared_rx = std::make_shared<std::optional<Receiver<BrokerEvent>>>(std::move(events_rx));
  app_.connectors.dxtrade = [&, shared_rx](const Config& config,
                                           const CancelFlag&) -> Result<BrokerSession> {
    EXPECT_EQ(config.broker.settings_of<DxTradeSettings>().base_url, "https://dx.test");
    BrokerSession session;
    session.state.accounts = {account("ACC-1")};
    session.state.current_account = account("ACC-1");
    // The connect snapshot's orders reach the journal through the same door
    // as pushed ones.
    Order known = order("chain-0", "o-0", "2024-05-01T13:00:00Z");
    known.status = "WORKING";
    session.state.orders = {known};
    session.handle = handle;
    session.streamer = std::make_unique<TestStreamer>(std::move(*shared_rx), std::nullopt);
    return session;
  };
  app_.config.broker.settings_of<DxTradeSettings>().base_url = "https://dx.test";

  start_connect(app_);
  EXPECT_TRUE(app_.connecting);
  EXPECT_EQ(app_.status_message, "Connecting to dxTrade…");
  advance_until_settled();
  EXPECT_FALSE(app_.connecting);
  EXPECT_EQ(app_.status_message, "Connected to dxtrade");
  EXPECT_EQ(app_.broker_name, "dxtrade");
  EXPECT_EQ(app_.handle, handle);
  ASSERT_EQ(app_.state.accounts.size(), 1u);
  EXPECT_EQ(app_.state.accounts[0].id, "ACC-1");
  ASSERT_TRUE(app_.order_logger.has_value());

  Order first = order("chain-1", "o-1", "2024-05-01T14:00:00Z");
  first.version = 1;
  first.status = "NEW";
  events_tx.send(event::Orders{"ACC-1", {first}});
  first.version = 2;
  first.status = "FILLED";
  events_tx.send(event::Orders{"ACC-1", {first}});
  events_tx.send(event::Heartbeat{});
  advance_until([this] {
    const Order* found = app_.session_orders.find("chain-1");
    return found != nullptr && found->status == "FILLED";
  });
  ASSERT_EQ(app_.session_orders.size(), 2u);
  ASSERT_NE(app_.session_orders.find("chain-1"), nullptr);
  EXPECT_EQ(app_.session_orders.find("chain-1")->status, "FILLED");
  // What became of an order of unknown fate replaces the status line.
  // It comes through the stream reader's thread: wait for it, bounded.
  const std::string found = "Buy AAPL \u00d71 @ 1.00: found: working";
  events_tx.send(event::Notice{found});
  advance_until([this, &found] { return app_.status_message == found; });
  EXPECT_EQ(app_.status_message, found);

  do_disconnect(app_);
  EXPECT_EQ(handle->count("disconnect"), 1u);
  wait_for_journals(app_, std::chrono::seconds(10));
  EXPECT_EQ(debug_text(), "connected to dxtrade\ndisconnecting\n");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(default_journal_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT group_concat(account_id || ':' || version || ':' || status) "
                               "FROM (SELECT * FROM orders WHERE order_id = 'o-1' ORDER BY id)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               "ACC-1:1:NEW,ACC-1:2:FILLED");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT group_concat(account_id || ':' || status) "
                               "FROM (SELECT * FROM orders WHERE order_id = 'o-0' ORDER BY id)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ACC-1:WORKING");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(AppTest, OrderStatesStillQueuedAtDisconnectReachTheJournal) {
  auto handle = recording_broker();
  auto [events_tx, events_rx] = make_channel<BrokerEvent>();
  auto shared_rx = std::make_shared<std::optional<Receiver<BrokerEvent>>>(std::move(events_rx));
  app_.connectors.dxtrade = [&, shared_rx](const Config&,
                                           const CancelFlag&) -> Result<BrokerSession> {
    BrokerSession session;
    session.state.accounts = {account("ACC-1")};
    session.state.current_account = account("ACC-1");
    session.handle = handle;
    session.streamer = std::make_unique<TestStreamer>(std::move(*shared_rx), std::nullopt);
    return session;
  };
  start_connect(app_);
  advance_until_settled();
  ASSERT_TRUE(app_.order_logger.has_value());

  // The broker reports two states and the trader quits before the loop
  // has turned: whether they wait in the broker's channel or in the inbox,
  // they are journalled before the journal closes.
  Order late = order("chain-9", "o-9", "2024-05-01T15:00:00Z");
  late.version = 1;
  late.status = "NEW";
  events_tx.send(event::Orders{"ACC-1", {late}});
  late.version = 2;
  late.status = "FILLED";
  events_tx.send(event::Orders{"ACC-1", {late}});
  do_disconnect(app_);
  wait_for_journals(app_, std::chrono::seconds(10));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(default_journal_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT group_concat(version || ':' || status) "
                               "FROM (SELECT * FROM orders WHERE order_id = 'o-9' ORDER BY id)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const auto* rows = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  EXPECT_STREQ(rows ? rows : "", "1:NEW,2:FILLED");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Nothing of the ended session reaches the screen afterwards.
  EXPECT_FALSE(advance(app_));
  EXPECT_TRUE(app_.session_orders.empty());
}

TEST_F(AppTest, FailedAttemptsLeaveTheProgramDisconnectedWithTheirReason) {
  struct Case {
    const char* name;
    BrokerType type;
    ConnectFn connect;
    std::string status;
    std::string debug;
    bool journal;
  };
  const Case cases[] = {
      {"error", BrokerType::DxTrade,
       [](const Config&, const CancelFlag&) -> Result<BrokerSession> {
         return fail(Error::login("bad password"));
       },
       "Connection failed: login failed: bad password",
       "connection failed: login failed: bad password\n", false},
      {"live guard", BrokerType::Ibkr,
       [](const Config&, const CancelFlag&) -> Result<BrokerSession> {
         return fail(Error::live_account_guard("U123", false));
       },
       "Connection failed: live account guard: account U123 is not a paper account "
       "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.",
       "connection failed: live account guard: account U123 is not a paper account "
       "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n",
       false},
      {"throws", BrokerType::DxTrade,
       [](const Config&, const CancelFlag&) -> Result<BrokerSession> {
         throw std::runtime_error("boom");
       },
       "Connection thread died", "", false},
      {"not built", BrokerType::Ibkr, nullptr,
       "Connection failed: config error: IBKR connector is not available in this build",
       "connection failed: config error: IBKR connector is not available in this build\n", false},
      {"stream fails", BrokerType::DxTrade,
       [](const Config&, const CancelFlag&) -> Result<BrokerSession> {
         BrokerSession session;
         session.handle = recording_broker();
         session.streamer =
             std::make_unique<TestStreamer>(std::nullopt, Error::websocket("handshake: refused"));
         return session;
       },
       "Stream failed: WebSocket error: handshake: refused",
       "stream failed: WebSocket error: handshake: refused\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    do_disconnect(app_);
    wait_for_journals(app_, std::chrono::seconds(10));
    std::ofstream(log_path_, std::ios::trunc).close();
    app_.config.broker.choose(c.type);
    app_.connectors = Connectors{c.connect, c.connect};
    start_connect(app_);
    EXPECT_EQ(app_.status_message,
              c.type == BrokerType::Ibkr ? "Connecting to IBKR…" : "Connecting to dxTrade…");
    advance_until_settled();
    EXPECT_EQ(app_.status_message, c.status);
    EXPECT_EQ(debug_text(), c.debug);
    EXPECT_FALSE(app_.connecting);
    EXPECT_EQ(app_.handle, nullptr);
    EXPECT_EQ(app_.forwarder, nullptr);
    EXPECT_EQ(app_.order_logger.has_value(), c.journal);
  }
}

// The connector reads the store as the real one does; the test keyring is
// empty, so the login is missing: the status says so and the editor opens
// on the user-name field. A store that answers otherwise is a plain failure.
TEST_F(AppTest, AMissingLoginOpensTheEditorOnTheUserName) {
  ASSERT_EQ(keyctl_clear(KEY_SPEC_SESSION_KEYRING), 0);
  app_.connectors = Connectors{[](const Config&, const CancelFlag&) -> Result<BrokerSession> {
                                 auto credentials = load_credentials();
                                 if (!credentials) return fail(credentials.error());
                                 return fail(Error::login("unexpected"));
                               },
                               nullptr};
  start_connect(app_);
  advance_until_settled();
  EXPECT_EQ(app_.status_message, MISSING_CREDENTIALS_TEXT);
  const ConfigEditor* editor = app_.popup.as<ConfigEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->field, 2);
  EXPECT_EQ(editor->error, MISSING_CREDENTIALS_EDITOR_TEXT);
  EXPECT_FALSE(app_.connecting);

  // A store error that is not "nothing stored" is shown as it is.
  app_.popup.close();
  app_.connectors.dxtrade = [](const Config&, const CancelFlag&) -> Result<BrokerSession> {
    return fail(Error::config("Failed to load username from keyring: Permission denied"));
  };
  start_connect(app_);
  advance_until_settled();
  EXPECT_EQ(app_.status_message,
            "Connection failed: config error: Failed to load username from keyring: Permission "
            "denied");
  EXPECT_FALSE(app_.popup.is_open());
}

TEST_F(AppTest, DisconnectingDuringAnAttemptDiscardsItsLaterResult) {
  // Shared with the connection thread, which outlives this test's frame.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool created = false;
    std::weak_ptr<BrokerHandle> sent;
  };
  auto gate = std::make_shared<Gate>();
  app_.connectors.dxtrade = [gate](const Config&, const CancelFlag&) -> Result<BrokerSession> {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->release; });
    BrokerSession session;
    session.handle = recording_broker();
    session.streamer = std::make_unique<TestStreamer>(std::nullopt, Error::io("unused"));
    gate->sent = session.handle;
    gate->created = true;
    return session;
  };
  start_connect(app_);
  advance(app_);
  EXPECT_TRUE(app_.connecting);
  do_disconnect(app_);
  EXPECT_EQ(app_.status_message, "Disconnected");
  EXPECT_FALSE(app_.connecting);
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->cv.notify_all();
  // The session's handle dies once the loop took the stale result and
  // dropped it.
  advance_until([&] {
    std::lock_guard lock(gate->mutex);
    return gate->created && gate->sent.expired();
  });
  EXPECT_EQ(app_.status_message, "Disconnected");
  EXPECT_EQ(app_.handle, nullptr);
  EXPECT_FALSE(app_.order_logger.has_value());
}

// Disconnecting (as quitting does) while an attempt waits on a stalled
// broker sets the attempt's cancel flag and joins its thread: by the time
// do_disconnect returns, the connector has seen the flag and returned.
TEST_F(AppTest, DisconnectingCancelsTheAttemptAndJoinsItsThread) {
  struct Seen {
    std::atomic<bool> waiting{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> returned{false};
  };
  auto seen = std::make_shared<Seen>();
  app_.connectors.dxtrade = [seen](const Config&,
                                   const CancelFlag& cancel) -> Result<BrokerSession> {
    seen->waiting = true;
    // A broker that never answers: only the cancel ends the wait.
    while (!(cancel && cancel->load())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen->cancelled = true;
    seen->returned = true;
    return fail(Error::io("connection attempt cancelled"));
  };
  start_connect(app_);
  while (!seen->waiting) std::this_thread::yield();
  ASSERT_NE(app_.connect_attempt, nullptr);
  do_disconnect(app_);
  EXPECT_TRUE(seen->cancelled);
  EXPECT_TRUE(seen->returned);
  EXPECT_EQ(app_.connect_attempt, nullptr);
  EXPECT_FALSE(app_.connecting);
  EXPECT_EQ(app_.status_message, "Disconnected");
  // Its result, already posted, belongs to the ended attempt and is dropped.
  EXPECT_FALSE(advance(app_));
  EXPECT_EQ(app_.status_message, "Disconnected");
}

TEST_F(AppTest, DisconnectResetsTheRecordButKeepsFocusAndAccountRow) {
  auto handle = recording_broker();
  auto [tx, rx] = make_channel<BrokerEvent>();
  app_.handle = handle;
  app_.forwarder =
      std::make_unique<EventForwarder>(std::move(rx), *app_.inbox.sender, app_.generation);
  app_.broker_name = "dxtrade";
  app_.state.positions = {position("AAPL")};
  app_.session_orders.upsert(order("x", "x", std::nullopt));
  app_.positions_table.selected = 0;
  app_.positions_table.offset = 3;
  app_.orders_table.selected = 0;
  app_.popup.open(OrderEntry{}).symbol.set_text("AAPL");
  app_.active_symbol = "AAPL";
  app_.focus = Focus::OrdersTable;
  do_disconnect(app_);
  EXPECT_EQ(handle->count("disconnect"), 1u);
  EXPECT_EQ(app_.handle, nullptr);
  EXPECT_EQ(app_.forwarder, nullptr);
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(app_.broker_name, "");
  EXPECT_TRUE(app_.state.positions.empty());
  EXPECT_EQ(app_.state.status, "Disconnected");
  EXPECT_TRUE(app_.session_orders.empty());
  EXPECT_EQ(app_.positions_table, term::TableState{});
  EXPECT_EQ(app_.orders_table, term::TableState{});
  // The form went with the session.
  EXPECT_FALSE(app_.popup.is_open());
  EXPECT_FALSE(app_.active_symbol.has_value());
  EXPECT_EQ(app_.focus, Focus::OrdersTable);
  EXPECT_EQ(app_.status_message, "Disconnected");
}

TEST_F(AppTest, EventsAreAppliedInArrivalOrderAndAClosedStreamKeepsTheScreen) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  app_.forwarder =
      std::make_unique<EventForwarder>(std::move(rx), *app_.inbox.sender, app_.generation);
  PriceQuote first{"AAPL", 1.0, 2.0, std::nullopt, std::nullopt};
  PriceQuote second{"AAPL", 1.5, 2.5, 2.0, std::nullopt};
  tx.send(event::Quote{first});
  tx.send(event::Quote{second});
  tx.send(event::Positions{"", {position("MSFT")}});
  { auto gone = std::move(tx); }
  advance_until([this] { return app_.state.positions.size() == 1; });
  EXPECT_EQ(app_.state.quotes.at("AAPL").bid, 1.5);
  advance(app_);  // the closed channel is not an error and changes nothing
  EXPECT_EQ(app_.state.positions.size(), 1u);
  EXPECT_EQ(app_.state.quotes.at("AAPL").bid, 1.5);
}

// The loop draws only after a turn that brought something, so advance must
// say so. Orders join the session at the door as they come in, so no later
// turn (idle, or after a key) copies the state's orders again.
TEST_F(AppTest, AdvanceSaysWhetherTheBrokerBroughtAnything) {
  app_.state.current_account = account("ACC-1");
  EXPECT_FALSE(advance(app_));

  post_event(event::Orders{"ACC-1", {order("chain-1", "o-1", "t1")}});
  EXPECT_TRUE(advance(app_));
  EXPECT_EQ(app_.session_orders.size(), 1u);

  // The state's orders changed behind the door: no turn folds them.
  app_.state.orders.push_back(order("chain-2", "o-2", "t2"));
  EXPECT_FALSE(advance(app_));
  EXPECT_EQ(app_.session_orders.size(), 1u);

  post_event(event::Heartbeat{});
  EXPECT_FALSE(advance(app_));  // a heartbeat brings nothing to draw
  // An event of an ended session is dropped.
  app_.inbox.post(input::Event{app_.generation + 1, event::Positions{"", {position("X")}}, {}});
  EXPECT_FALSE(advance(app_));
  EXPECT_TRUE(app_.state.positions.empty());
}

// Orders that came before their account was known wait in the state; the
// Accounts event that makes the account current brings them into the
// session.
TEST_F(AppTest, ParkedOrdersJoinTheSessionWithTheirAccount) {
  post_event(event::Orders{"ACC-2", {order("chain-1", "o-1", "t1")}});
  EXPECT_TRUE(advance(app_));
  EXPECT_TRUE(app_.session_orders.empty());
  post_event(event::Accounts{{account("ACC-2")}, account("ACC-2")});
  EXPECT_TRUE(advance(app_));
  ASSERT_EQ(app_.session_orders.size(), 1u);
  EXPECT_EQ(app_.session_orders.key_at(0), "chain-1");
}

TEST_F(AppTest, SessionOrdersKeepTheLatestVersionOfEveryKeyedOrder) {
  Order v1 = order("chain", "o1", "t1");
  v1.status = "NEW";
  Order v2 = order("chain", "o2", "t2");
  v2.status = "FILLED";
  app_.state.orders = {v1, order(std::nullopt, "", "t3"), order(std::nullopt, std::nullopt, "t4"),
                       order(std::nullopt, "ib-7", "t5")};
  sync_session_orders(app_);
  app_.state.orders = {v2};
  sync_session_orders(app_);
  ASSERT_EQ(app_.session_orders.size(), 2u);
  ASSERT_NE(app_.session_orders.find("chain"), nullptr);
  EXPECT_EQ(app_.session_orders.find("chain")->status, "FILLED");
  EXPECT_NE(app_.session_orders.find("ib-7"), nullptr);
  // An order the broker no longer lists stays in the session.
  app_.state.orders.clear();
  sync_session_orders(app_);
  EXPECT_EQ(app_.session_orders.size(), 2u);
}

TEST(SortedOrders, NewestFirstWithIssueTimeAsFallbackAndUndatedLast) {
  Order c = order("c", "c", std::nullopt);
  c.issue_time = "2024-05-01T12:00:00Z";
  Order d = order("d", "d", "2024-05-01T11:00:00Z");
  d.issue_time = "2024-05-01T09:00:00Z";
  SessionOrders orders;
  for (const Order& o :
       {order("a", "a", "2024-05-01T10:00:00Z"), order("b", "b", std::nullopt), c, d})
    orders.upsert(o);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < orders.size(); ++i) ids.push_back(*orders.row(i).order_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "a", "b"}));
}

TEST_F(AppTest, SelectionsFollowTheirRowsIdentity) {
  struct Case {
    std::optional<std::size_t> selected;
    std::size_t rows;
    std::optional<std::size_t> expected;
    std::size_t offset;
  };
  // A selection is its row's identity: a row past the end is no row, so
  // nothing is selected (never the next row in its place).
  const Case cases[] = {{4, 3, std::nullopt, 7},
                        {4, 0, std::nullopt, 0},
                        {1, 3, 1, 7},
                        {std::nullopt, 0, std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    app_.state.positions.clear();
    for (std::size_t i = 0; i < c.rows; ++i)
      app_.state.positions.push_back(position("X" + std::to_string(i)));
    app_.session_orders.clear();
    for (std::size_t i = 0; i < c.rows; ++i)
      app_.session_orders.upsert(order(std::to_string(i), "o", "t"));
    app_.positions_table = term::TableState{c.selected, 7};
    app_.orders_table = term::TableState{c.selected, 7};
    clamp_selections(app_);
    EXPECT_EQ(app_.positions_table, (term::TableState{c.expected, c.offset}));
    EXPECT_EQ(app_.orders_table, (term::TableState{c.expected, c.offset}));
  }
  // The open switcher's row follows a shorter account list.
  app_.state.accounts = {account("A"), account("B")};
  const AccountSwitcher& switcher = app_.popup.open(AccountSwitcher{5});
  clamp_selections(app_);
  EXPECT_EQ(switcher.selected, 1u);
  app_.state.accounts.clear();
  app_.popup.open(AccountSwitcher{5});
  clamp_selections(app_);
  EXPECT_EQ(app_.popup.as<AccountSwitcher>()->selected, 5u);
}

TEST_F(AppTest, TheActiveSymbolFollowsTheSelectionAndSubscribesOnce) {
  auto handle = recording_broker();
  app_.handle = handle;
  app_.state.positions = {position("AAPL"), position("AAPL"), position(std::nullopt)};
  app_.positions_table.selected = 0;
  update_active_symbol(app_);
  app_.positions_table.selected = 1;  // same symbol: nothing new
  update_active_symbol(app_);
  app_.positions_table.selected = 2;  // no symbol: keeps AAPL
  update_active_symbol(app_);
  EXPECT_EQ(app_.active_symbol, "AAPL");

  app_.session_orders.upsert(order("1", "1", "2024-01-01T10:00:00Z", "MSFT"));
  app_.session_orders.upsert(order("2", "2", "2024-01-01T11:00:00Z", "TSLA"));
  app_.focus = Focus::OrdersTable;
  app_.orders_table.selected = 1;  // the older order, second row
  update_active_symbol(app_);
  EXPECT_EQ(app_.active_symbol, "MSFT");

  app_.handle.reset();
  app_.orders_table.selected = 0;
  update_active_symbol(app_);
  EXPECT_EQ(app_.active_symbol, "TSLA");

  // The subscriptions run on the broker worker, in order.
  advance_until([&] { return handle->count("subscribe_quotes") >= 2; });
  EXPECT_EQ(handle->calls("subscribe_quotes"),
            (std::vector<std::string>{"subscribe_quotes AAPL", "subscribe_quotes MSFT"}));
  EXPECT_EQ(debug_text(), "active symbol → AAPL\nactive symbol → MSFT\nactive symbol → TSLA\n");
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

int64_t ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(TodayOrderRange, StartsAtMidnightOfTheEasternDate) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::chrono::system_clock::time_point start;
  };
  const Case cases[] = {
      // 23:30 EDT on 15 July is 03:30 UTC on the 16th.
      {"summer 23:30", utc(2024, 7, 16, 3, 30), utc(2024, 7, 15, 4, 0)},
      // 23:30 EST on 15 January is 04:30 UTC on the 16th.
      {"winter 23:30", utc(2024, 1, 16, 4, 30), utc(2024, 1, 15, 5, 0)},
      // The day clocks go forward began at 00:00 EST.
      {"spring-forward day", utc(2024, 3, 11, 3, 30), utc(2024, 3, 10, 5, 0)},
      // The day clocks go back began at 00:00 EDT.
      {"fall-back day", utc(2024, 11, 4, 4, 30), utc(2024, 11, 3, 4, 0)},
      {"just after midnight", utc(2024, 7, 15, 4, 0), utc(2024, 7, 15, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [start, end] = today_order_range_ms_at(c.now);
    EXPECT_EQ(start, ms(c.start));
    EXPECT_EQ(end, ms(c.now));
  }
}

}  // namespace
}  // namespace quorell::tui
