// The screen's inbox and the threads that post to it: the broker worker's
// lanes (a stalled order request never holds back a cancel), the event
// forwarder, and the loop that applies every waiting input in order before
// it draws.
#include "inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <term/backend.hpp>
#include <term/terminal.hpp>
#include <thread>

#include "app.hpp"
#include "broker_worker.hpp"
#include "connected_app.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "order_entry.hpp"
#include "render.hpp"

namespace quorell::tui {
namespace {

using testing::press;

// A gate a broker call waits at until the test opens it (or, so that a
// broken build cannot hang the suite, ten seconds pass).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  bool wait_for_caller() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
};

Order working_order(const std::string& chain, const std::string& symbol) {
  Order o;
  o.order_chain_id = chain;
  o.order_id = chain;
  o.instrument = symbol;
  o.status = "WORKING";
  o.transaction_time = "2026-12-15T10:00:00Z";
  return o;
}

// An App connected through the real worker to a broker whose order
// placement stalls at the gate; everything else answers at once.
struct StalledSession {
  App app;
  std::shared_ptr<quorell::testing::FakeBroker> handle =
      std::make_shared<quorell::testing::FakeBroker>("stalling");
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  StalledSession() {
    handle->place_answer = std::string("order 7 placed");
    handle->while_sending = [gate = gate] { gate->pass(); };
    Config config;
    config.hotkeys = {HotkeyBinding{"Shift+B", "limit_buy", 100.0, 0.0}};
    app = make_app(std::move(config), "", Connectors{});
    app.handle = handle;
    app.state.positions = {testing::position("AAPL", 5, "pos-1")};
    admit(app, event::Orders{"", {working_order("chain-1", "AAPL")}});
    app.positions_table.selected = 0;
    advance(app);
    // The quote arrives after the selection subscribed it, as the broker sends it.
    admit(app, event::Quote{testing::quote("AAPL", 10.0, 10.5, 10.2)});
  }
  ~StalledSession() {
    gate->release();
    do_disconnect(app);
  }

  // Applies inputs until `done` holds (bounded, so a fault fails the test).
  template <typename Done>
  bool advance_until(Done done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      advance(app);
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
};

TEST(BrokerWorkerTest, AStalledOrderNeitherFreezesTheScreenNorHoldsBackACancel) {
  StalledSession s;
  ASSERT_EQ(s.app.active_symbol, "AAPL");

  normal_key(s.app, press(U'B', term::SHIFT));
  // The key handler returned while the broker still holds the order.
  ASSERT_TRUE(s.gate->wait_for_caller());
  EXPECT_EQ(s.app.status_message, "Buy AAPL ×100 @ 10.50 → Sending…");
  EXPECT_EQ(s.app.orders_in_flight, 1u);
  term::Buffer buf(term::Rect{0, 0, 120, 30});
  render(buf, buf.area(), s.app);
  const std::string screen = [&] {
    std::string all;
    for (const auto& line : term::buffer_lines(buf)) all += line + "\n";
    return all;
  }();
  EXPECT_NE(screen.find("Orders (1) · ⧗ 1 sending"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Buy AAPL ×100 @ 10.50 → Sending…"), std::string::npos) << screen;

  // The selection still moves, and a cancel goes out while the order waits.
  normal_key(s.app, press(term::Key::Tab));
  EXPECT_EQ(s.app.focus, Focus::OrdersTable);
  EXPECT_EQ(s.app.orders_table.selected, 0u);
  normal_key(s.app, press(U'x'));
  EXPECT_EQ(s.app.status_message, "Cancelling chain-1…");
  EXPECT_EQ(s.app.cancels_in_flight.count("chain-1"), 1u);
  ASSERT_TRUE(s.advance_until([&] { return s.app.status_message == "Cancelling chain-1"; }));
  EXPECT_TRUE(s.app.cancels_in_flight.empty());
  EXPECT_EQ(s.app.orders_in_flight, 1u);
  EXPECT_EQ(s.handle->count("cancel_order '' chain-1"), 1u);

  // The answer, once the broker gives it, replaces "Sending…".
  s.gate->release();
  ASSERT_TRUE(s.advance_until(
      [&] { return s.app.status_message == "Buy AAPL ×100 @ 10.50 → order 7 placed"; }));
  EXPECT_EQ(s.app.orders_in_flight, 0u);
  EXPECT_EQ(s.handle->count("place_order AAPL "), 1u);
}

// The broker may say an order is cancelled before the cancel request's own
// answer is back: that answer does not paint over the broker's word.
TEST(BrokerWorkerTest, ACancelsLateAnswerLeavesTheBrokersNoticeStanding) {
  StalledSession s;
  normal_key(s.app, press(term::Key::Tab));
  normal_key(s.app, press(U'x'));
  ASSERT_EQ(s.app.status_message, "Cancelling chain-1…");
  admit(s.app, event::Notice{"Order chain-1 cancelled"});
  ASSERT_TRUE(s.advance_until([&] { return s.app.cancels_in_flight.empty(); }));
  EXPECT_EQ(s.app.status_message, "Order chain-1 cancelled");
}

TEST(BrokerWorkerTest, TheOrderFormSendsOnceAndItsLateAnswerFindsTheStatusLine) {
  StalledSession s;
  open_order_entry(s.app, OrderSide::Buy);
  const OrderEntry* form = s.app.popup.as<OrderEntry>();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->symbol.text(), "AAPL");
  handle_key(s.app, press(U'3'));
  handle_key(s.app, press(term::Key::Enter));
  ASSERT_TRUE(s.gate->wait_for_caller());
  EXPECT_EQ(form->message, "Sending…");
  // A second Enter while the first order is with the broker sends nothing.
  handle_key(s.app, press(term::Key::Enter));
  handle_key(s.app, press(term::Key::Esc));
  EXPECT_FALSE(s.app.popup.is_open());
  s.gate->release();
  ASSERT_TRUE(s.advance_until([&] { return s.app.orders_in_flight == 0; }));
  EXPECT_EQ(s.app.status_message, "Order Sent: order 7 placed");
  EXPECT_EQ(s.handle->count("place_order AAPL "), 1u);
}

TEST(BrokerWorkerTest, CommandsOfOneLaneRunInTheOrderTheyWerePosted) {
  auto [tx, rx] = make_channel<Input>();
  BrokerWorker worker(tx, 3);
  std::mutex mutex;
  std::vector<int> ran;
  for (int i = 0; i < 20; ++i) {
    worker.post(Lane::Orders, [&, i]() -> CommandAnswer {
      std::lock_guard lock(mutex);
      ran.push_back(i);
      return [](App&) {};
    });
  }
  for (int i = 0; i < 20; ++i) {
    Input in;
    ASSERT_EQ(rx.recv_for(in, std::chrono::seconds(10)), TryRecv::Value);
    const auto* answer = std::get_if<input::Answer>(&in);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->generation, 3u);
  }
  EXPECT_TRUE(worker.stop(std::chrono::seconds(5)));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
}

TEST(BrokerWorkerTest, StoppingDoesNotWaitForACallStuckInTheBroker) {
  auto gate = std::make_shared<Gate>();
  auto [tx, rx] = make_channel<Input>();
  auto worker = std::make_unique<BrokerWorker>(tx, 1);
  worker->post(Lane::Orders, [gate]() -> CommandAnswer {
    gate->pass();
    return [](App&) {};
  });
  bool dropped_ran = false;
  worker->post(Lane::Orders, [&dropped_ran]() -> CommandAnswer {
    dropped_ran = true;
    return {};
  });
  ASSERT_TRUE(gate->wait_for_caller());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker->stop(std::chrono::milliseconds(50)));
  worker.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));  // not the gate's ten seconds
  // The let-go call finishes later on what it owns; the command queued
  // behind it never runs.
  gate->release();
  Input in;
  EXPECT_EQ(rx.recv_for(in, std::chrono::seconds(10)), TryRecv::Value);
  EXPECT_TRUE(std::holds_alternative<input::Answer>(in));
  EXPECT_FALSE(dropped_ran);
}

TEST(BrokerWorkerTest, ACommandThatThrowsIsReportedThroughTheInbox) {
  auto [tx, rx] = make_channel<Input>();
  BrokerWorker worker(tx, 1);
  worker.post(Lane::Cancels, []() -> CommandAnswer { throw std::runtime_error("broken broker"); });
  Input in;
  ASSERT_EQ(rx.recv_for(in, std::chrono::seconds(10)), TryRecv::Value);
  const auto* failed = std::get_if<input::ThreadFailed>(&in);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->what, "broker cancels lane: broken broker");
  EXPECT_TRUE(worker.stop(std::chrono::seconds(5)));
}

TEST(EventForwarderTest, MovesEventsInOrderAndLetsGoOfTheStreamWhenStopped) {
  auto [events_tx, events_rx] = make_channel<BrokerEvent>();
  auto [tx, rx] = make_channel<Input>();
  EventForwarder forwarder(std::move(events_rx), tx, 9);
  for (int i = 0; i < 5; ++i) events_tx.send(event::AccountSwitched{std::to_string(i)});
  for (int i = 0; i < 5; ++i) {
    Input in;
    ASSERT_EQ(rx.recv_for(in, std::chrono::seconds(10)), TryRecv::Value);
    const auto* ev = std::get_if<input::Event>(&in);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->generation, 9u);
    EXPECT_EQ(std::get<event::AccountSwitched>(ev->event).account_id, std::to_string(i));
  }
  EXPECT_TRUE(forwarder.stop(std::chrono::seconds(5)));
  EXPECT_FALSE(events_tx.receiver_alive());
}

TEST(InboxLoopTest, EventsQueuedBeforeAKeyAreAppliedBeforeTheKeyActs) {
  App app = make_app(Config{}, "", Connectors{});
  auto terminal = term::Terminal::create(std::make_unique<term::TestBackend>(100, 30));
  ASSERT_TRUE(terminal.has_value());
  app.inbox.post(
      input::Event{app.generation,
                   event::Positions{"",
                                    {testing::position("AAPL", 1), testing::position("MSFT", 2),
                                     testing::position("IBM", 3)}},
                   {}});
  app.inbox.post(input::Key{press(term::Key::Down), {}});
  app.inbox.post(input::Event{app.generation + 1, event::Positions{"", {}}, {}});  // stale
  app.inbox.post(input::Key{press(U'q'), {}});
  app.inbox.post(input::Key{press(term::Key::Down), {}});  // after quit: never acts
  int frames = 0;
  auto ended = run_loop(app, *terminal, [&](const FrameReport&) { ++frames; });
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(app.state.positions.size(), 3u);
  // Down from no selection selects the second row, which exists only
  // because the event came first.
  EXPECT_EQ(app.positions_table.selected, 1u);
  EXPECT_EQ(app.active_symbol, "MSFT");
  EXPECT_GE(frames, 1);
}

TEST(InboxLoopTest, AKeyboardThatFailsEndsTheLoopWithItsError) {
  App app = make_app(Config{}, "", Connectors{});
  auto terminal = term::Terminal::create(std::make_unique<term::TestBackend>(80, 24));
  ASSERT_TRUE(terminal.has_value());
  app.inbox.post(input::InputFailed{Error::io("read: end of input")});
  auto ended = run_loop(app, *terminal);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().display(), Error::io("read: end of input").display());
}

TEST(InboxLoopTest, TheFrameGapIsBounded) {
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, MIN_FRAME_GAP},    {1, MIN_FRAME_GAP},          {100, std::chrono::milliseconds(100)},
      {1000, MAX_FRAME_GAP}, {UINT64_MAX, MAX_FRAME_GAP},
  };
  for (const auto& [refresh, gap] : cases) {
    SCOPED_TRACE(refresh);
    EXPECT_EQ(frame_gap(refresh), gap);
  }
}

}  // namespace
}  // namespace quorell::tui
