// Benchmarks of the terminal program: a full frame at 200x50 with 1,000
// orders in the session (copy, sort, realised P&L, render, diff), the bytes
// of a frame in which nothing changed, and journal rows per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <term/backend.hpp>
#include <term/terminal.hpp>

#include "app.hpp"
#include "keys.hpp"
#include "order_logger.hpp"
#include "render.hpp"

namespace {

using namespace quorell;
using namespace quorell::tui;

class IdleHandle : public BrokerHandle {
 public:
  Result<std::string> place_order(const OrderRequest&) override { return "ok"; }
  Result<std::string> cancel_order(const std::string&, const std::string&) override { return "ok"; }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return "ok";
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Result<void> switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "dxtrade"; }
};

const char* const SYMBOLS[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMZN", "META", "GOOG", "AMD"};

Order make_order(int i) {
  Order o;
  o.order_id = fmt::format("{}", 100000 + i);
  o.order_chain_id = fmt::format("chain-{}", i);
  o.version = 1;
  o.instrument = SYMBOLS[i % 8];
  o.side = i % 3 == 0 ? "SELL" : "BUY";
  o.order_type = "LIMIT";
  o.status = i % 5 == 0 ? "NEW" : "FILLED";
  o.quantity = 10 + i % 7;
  o.filled_quantity = o.quantity;
  o.limit_price = 100.0 + (i % 50) * 0.25;
  o.average_price = o.limit_price;
  o.tif = "DAY";
  o.transaction_time =
      fmt::format("2024-05-01T{:02}:{:02}:{:02}Z", 9 + i / 3600 % 8, i / 60 % 60, i % 60);
  OrderLeg leg;
  leg.position_effect = i % 3 == 0 ? "CLOSING" : "OPENING";
  o.legs = std::vector<OrderLeg>{leg};
  return o;
}

App session_app(int orders) {
  App app;
  app.handle = std::make_shared<IdleHandle>();
  app.broker_name = "dxtrade";
  Account account;
  account.id = "ACC-1";
  account.paper_money = true;
  app.state.current_account = account;
  app.state.accounts = {account};
  AccountMetrics metrics;
  metrics.equity = 100000;
  app.state.metrics = metrics;
  for (int i = 0; i < 20; ++i) {
    Position p;
    p.symbol = SYMBOLS[i % 8];
    p.quantity = i - 10;
    p.cost = 1000 + i;
    app.state.positions.push_back(p);
  }
  for (int i = 0; i < orders; ++i) {
    Order o = make_order(i);
    app.session_orders[*o.order_chain_id] = o;
  }
  app.state.quotes["AAPL"] = PriceQuote{"AAPL", 189.5, 189.55, 189.52, std::nullopt};
  app.active_symbol = "AAPL";
  app.focus = Focus::OrdersTable;
  app.orders_table.selected = 3;
  app.config.hotkeys = default_hotkeys();
  app.hotkeys = compile_hotkeys(app.config.hotkeys);
  return app;
}

// Each iteration changes one quote and one order, so every frame has
// something to write, like a live session.
void BM_FullFrame200x50(benchmark::State& state) {
  App app = session_app(static_cast<int>(state.range(0)));
  auto created = term::Terminal::create(std::make_unique<term::TestBackend>(200, 50));
  term::Terminal terminal = std::move(*created);
  std::size_t bytes = 0;
  int tick = 0;
  for (auto _ : state) {
    ++tick;
    app.state.quotes["AAPL"].bid = 189.5 + (tick % 10) * 0.01;
    app.session_orders["chain-5"].status = tick % 2 ? "NEW" : "WORKING";
    auto drawn = terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
    benchmark::DoNotOptimize(drawn);
    bytes += terminal.last_frame_bytes();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FullFrame200x50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_UnchangedFrame(benchmark::State& state) {
  App app = session_app(1000);
  auto created = term::Terminal::create(std::make_unique<term::TestBackend>(200, 50));
  term::Terminal terminal = std::move(*created);
  (void)terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto drawn = terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
    benchmark::DoNotOptimize(drawn);
    bytes += terminal.last_frame_bytes();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

// A batch of 1,000 orders written by the journal thread, each row its own
// commit, timed from the send to the thread's end.
void BM_JournalBatch1000(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("quorell-bench-journal-{}", ::getpid());
  std::vector<Order> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(make_order(i));
  int run = 0;
  for (auto _ : state) {
    const std::string path = (dir / fmt::format("orders-{}.db", run++)).string();
    auto logger = OrderLogger::start_at(path);
    auto end = logger->take_end();
    logger->log_orders("ACC-1", batch);
    logger->shutdown();
    end->wait_for(std::chrono::minutes(5));
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_JournalBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
