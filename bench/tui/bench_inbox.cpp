// Inbox to screen: how long an input waits before the frame that shows it
// is written, measured inside the program's own loop (run_loop on a screen
// thread, drawing 200×50 into the in-memory back end).
//
//  1. Event → screen: a broker event entering the inbox → the frame that
//     reflects it, with 1,000 session orders on screen; at idle (one quote
//     at a time, after the screen has been quiet for a whole frame gap), in
//     a steady stream (the next quote 3 ms after the last one's frame, so
//     each waits out the rest of the gap) and under bursts of 2,000 quotes
//     posted back to back. A frame reports its oldest event, so a frame's
//     figure is the longest wait among the events it shows.
//  2. Key → screen while the platform is stalled: the real DXtrade connector
//     against quorell-sim, which carries out a hotkey's order but holds its
//     answer 10 s; meanwhile ↓ and ↑ are pressed every 25 ms and each key's
//     wait until its frame is measured.
//
// Each figure is run with the default refresh_ms (100) and with the
// smallest frame gap. A plain program (latency distributions); it accepts
// and ignores the --benchmark_* flags `make bench` passes.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <term/backend.hpp>
#include <term/terminal.hpp>
#include <thread>
#include <vector>

#include "app.hpp"
#include "dxtrade/connect.hpp"
#include "loop.hpp"
#include "sim_process.hpp"

namespace {

using namespace quorell;
using namespace quorell::tui;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stdout, "bench_inbox: {}\n", what);
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_row(const std::string& what, const std::vector<double>& ms) {
  fmt::print("{:<58} {:>6} {:>9.3f} {:>9.3f} {:>9.3f}\n", what, ms.size(), percentile(ms, 0.5),
             percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

// Runs the loop on a thread of its own (the screen's thread while it runs)
// and collects what each frame reports.
class ScreenThread {
 public:
  ScreenThread(App& app, std::uint16_t w, std::uint16_t h) : app_(app) {
    auto terminal = term::Terminal::create(std::make_unique<term::TestBackend>(w, h));
    if (!terminal) die("terminal: " + terminal.error().text);
    terminal_.emplace(std::move(*terminal));
    thread_ = std::thread([this] {
      auto ended = run_loop(app_, *terminal_, [this](const FrameReport& r) {
        std::lock_guard lock(mutex_);
        ++frames_;
        if (r.oldest_event) event_ms_.push_back(ms(r.written - *r.oldest_event));
        if (r.oldest_key) key_ms_.push_back(ms(r.written - *r.oldest_key));
      });
      if (!ended) fmt::print("loop ended with: {}\n", ended.error().display());
    });
  }
  ~ScreenThread() { quit(); }

  void quit() {
    if (!thread_.joinable()) return;
    sender_().send(input::Key{term::KeyEvent{term::KeyCode::character(U'q')}, Clock::now()});
    thread_.join();
  }
  long frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<double> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(event_ms_, {});
  }
  std::vector<double> take_keys() {
    std::lock_guard lock(mutex_);
    return std::exchange(key_ms_, {});
  }
  // A copy of the inbox's sender, taken before the loop starts.
  Sender<Input>& sender_() { return sender_copy_; }

 private:
  static double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }
  App& app_;
  Sender<Input> sender_copy_{*app_.inbox.sender};
  std::optional<term::Terminal> terminal_;
  std::thread thread_;
  std::mutex mutex_;
  long frames_ = 0;
  std::vector<double> event_ms_;
  std::vector<double> key_ms_;
};

void wait_for_frames(ScreenThread& screen, long at_least) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (screen.frames() < at_least && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

App thousand_order_app(std::uint64_t refresh_ms) {
  App app = make_app(Config{}, "", Connectors{});
  app.refresh_ms = refresh_ms;
  std::vector<Order> orders;
  for (int i = 0; i < 1000; ++i) {
    Order o;
    o.order_chain_id = fmt::format("chain-{}", i);
    o.order_id = o.order_chain_id;
    o.instrument = i % 2 == 0 ? "AAPL" : "MSFT";
    o.side = i % 3 == 0 ? "SELL" : "BUY";
    o.order_type = "LIMIT";
    o.quantity = 10;
    o.limit_price = 100.0 + i * 0.01;
    o.status = i % 5 == 0 ? "WORKING" : "FILLED";
    o.transaction_time = fmt::format("2026-12-15T10:{:02}:{:02}.000Z", (i / 60) % 60, i % 60);
    orders.push_back(o);
  }
  admit(app, event::Orders{"", std::move(orders)});
  Position p;
  p.symbol = "AAPL";
  p.quantity = 100;
  app.state.positions.push_back(p);
  app.positions_table.selected = 0;
  advance(app);
  return app;
}

input::Event quote_event(const App& app, double bid) {
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = bid;
  q.ask = bid + 0.05;
  q.last = bid + 0.02;
  return input::Event{app.generation, event::Quote{q}, Clock::now()};
}

void event_to_screen(std::uint64_t refresh_ms) {
  App app = thousand_order_app(refresh_ms);
  ScreenThread screen(app, 200, 50);
  wait_for_frames(screen, 1);
  // One event, then its frame, then a pause; with a pause longer than the
  // frame gap the screen is idle when the event comes, with a shorter one
  // the event finds the last frame too recent and waits out the gap.
  auto one_by_one = [&](int count, std::chrono::milliseconds pause) {
    for (int i = 0; i < count; ++i) {
      const long before = screen.frames();
      screen.sender_().send(quote_event(app, 100.0 + (i % 50) * 0.01));
      wait_for_frames(screen, before + 1);
      std::this_thread::sleep_for(pause);
    }
    return screen.take_events();
  };
  auto idle = one_by_one(100, frame_gap(refresh_ms) + std::chrono::milliseconds(2));
  auto stream = one_by_one(300, std::chrono::milliseconds(3));
  // Bursts: 2,000 quotes back to back, ten times, with quiet between.
  for (int b = 0; b < 10; ++b) {
    for (int i = 0; i < 2000; ++i) screen.sender_().send(quote_event(app, 100.0 + i * 0.001));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto burst = screen.take_events();
  screen.quit();
  print_row(fmt::format("event → screen, idle, refresh_ms {}", refresh_ms), idle);
  print_row(fmt::format("event → screen, one every 3 ms, refresh_ms {}", refresh_ms), stream);
  print_row(fmt::format("event → screen, 2,000-quote bursts, refresh_ms {}", refresh_ms), burst);
}

void key_while_stalled(testing::SimProcess& sim, std::uint64_t refresh_ms) {
  Config config;
  config.broker.choose(BrokerType::DxTrade);
  config.broker.settings_of<DxTradeSettings>().base_url = sim.base_url();
  config.tui.refresh_ms = refresh_ms;
  config.hotkeys = {HotkeyBinding{"Shift+B", "limit_buy", 1.0, std::nullopt}};
  auto session = dxtrade::connect_with_credentials(config, {"demo", "demo"}, {});
  if (!session) die("dxtrade connect: " + session.error().text());
  App app = make_app(config, "", Connectors{});
  app.connecting = true;
  take_connection_result(app, std::move(*session));
  if (!app.handle) die("no session: " + app.status_message);
  advance(app);
  app.focus = Focus::OrdersTable;
  app.orders_table.selected = 0;
  PriceQuote q;
  q.symbol = "TSLA";
  q.bid = 245.50;
  q.ask = 245.56;
  app.state.quotes["TSLA"] = q;
  app.active_symbol = "TSLA";
  // The quote gate trades only from a quote that came after the
  // subscription: without both marks the hotkey sends nothing and no
  // answer is ever held.
  const auto subscribed_at = Clock::now();
  app.quote_arrivals.subscribed_only({"TSLA"}, subscribed_at);
  app.quote_arrivals.quote_arrived("TSLA", subscribed_at + std::chrono::milliseconds(1));

  if (!sim.post("/__sim/hold", R"({"ms": 10000, "count": 1})")) die("cannot arm the hold");
  ScreenThread screen(app, 200, 50);
  wait_for_frames(screen, 1);
  auto key = [&](term::KeyEvent k) { screen.sender_().send(input::Key{k, Clock::now()}); };
  key(term::KeyEvent{term::KeyCode::character(U'B'), term::SHIFT});
  // The held answer comes 10 s after the order; the keys stop well before.
  const auto end = Clock::now() + std::chrono::milliseconds(9000);
  for (bool down = true; Clock::now() < end; down = !down) {
    key(term::KeyEvent{down ? term::Key::Down : term::Key::Up});
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto keys = screen.take_keys();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  screen.quit();
  const std::string status = app.status_message;
  do_disconnect(app);
  wait_for_journals(app, std::chrono::seconds(3));
  print_row(fmt::format("key → screen, order answer held 10 s, refresh_ms {}", refresh_ms), keys);
  fmt::print("  (status after the hold: {})\n", status);
}

}  // namespace

int main() {
  // The journal and the debug paths live under HOME: a throwaway one.
  const auto home =
      std::filesystem::temp_directory_path() / fmt::format("bench_inbox_{}", getpid());
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const auto log = home / "stderr.log";
  if (std::freopen(log.c_str(), "w", stderr) == nullptr) die("cannot redirect stderr");

  fmt::print("{:<58} {:>6} {:>9} {:>9} {:>9}\n", "figure", "frames", "p50 ms", "p99 ms", "max ms");
  for (std::uint64_t refresh : {std::uint64_t{100}, std::uint64_t{0}}) event_to_screen(refresh);

  auto sim = testing::SimProcess::start(
      {"--quiet-market", "--dxtrade-port", "0", "--seed", "7", "--orders", "3"});
  if (!sim) die("cannot start the simulator: " + sim.error().text());
  for (std::uint64_t refresh : {std::uint64_t{100}, std::uint64_t{0}})
    key_while_stalled(**sim, refresh);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
