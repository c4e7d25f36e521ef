// Benchmarks of the terminal program: a full frame at 200x50 with 1,000 and
// 10,000 orders in the session (an order update, the selection's lookup,
// render, diff), an ORDERS push of 5,000 orders from its first byte to the
// frame that shows it, the bytes of a frame in which nothing changed, and
// journal rows per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <term/backend.hpp>
#include <term/terminal.hpp>

#include "app.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/ws.hpp"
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
    app.session_orders.upsert(make_order(i));
  }
  app.state.quotes["AAPL"] = PriceQuote{"AAPL", 189.5, 189.55, 189.52, std::nullopt};
  app.active_symbol = "AAPL";
  app.focus = Focus::OrdersTable;
  app.orders_table.selected = 3;
  app.config.hotkeys = default_hotkeys();
  app.hotkeys = compile_hotkeys(app.config.hotkeys);
  return app;
}

// Each iteration changes one quote and one order (a new version of it comes
// in, as from the broker), looks the selection up again, and draws, so every
// frame has something to write, like a live session.
void BM_FullFrame200x50(benchmark::State& state) {
  App app = session_app(static_cast<int>(state.range(0)));
  auto created = term::Terminal::create(std::make_unique<term::TestBackend>(200, 50));
  term::Terminal terminal = std::move(*created);
  Order changing = *app.session_orders.find("chain-5");
  std::size_t bytes = 0;
  int tick = 0;
  for (auto _ : state) {
    ++tick;
    app.state.quotes["AAPL"].bid = 189.5 + (tick % 10) * 0.01;
    changing.status = tick % 2 ? "NEW" : "WORKING";
    app.session_orders.upsert(changing);
    clamp_selections(app);
    auto drawn = terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
    benchmark::DoNotOptimize(drawn);
    bytes += terminal.last_frame_bytes();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FullFrame200x50)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One order as the platform pushes it.
std::string platform_order_json(int i) {
  const Order o = make_order(i);
  return fmt::format(
      R"({{"account":"ACC-1","orderId":{},"orderCode":"OC{}","version":1,"clientOrderId":"gwt-uid-1-{}",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"{}","status":"{}",)"
      R"("finalStatus":{},"side":"{}","tif":"DAY","legs":[{{"instrument":"{}","positionEffect":"{}",)"
      R"("price":{:.2f},"legRatio":1,"quantity":{},"filledQuantity":{},"remainingQuantity":0,)"
      R"("averagePrice":{:.2f}}}],"issueTime":"{}","transactionTime":"{}","orderChainId":{},)"
      R"("quantity":{},"limitPrice":{:.2f},"averagePrice":{:.2f},"filledQuantity":{},)"
      R"("remainingQuantity":0,"timeInForce":"DAY","instruments":{{"{}":{}}},)"
      R"("createdTime":1700000000123,"modifiedTime":1700000005123}})",
      100000 + i, i, i, *o.instrument, *o.status, *o.status == "FILLED" ? "true" : "false", *o.side,
      *o.instrument, *o.legs->front().position_effect, *o.limit_price, *o.quantity,
      *o.filled_quantity, *o.average_price, *o.transaction_time, *o.transaction_time, i,
      *o.quantity, *o.limit_price, *o.average_price, *o.filled_quantity, *o.instrument,
      1000 + i % 8);
}

// One Atmosphere frame holding an ORDERS message of `orders` orders.
std::string orders_frame(int orders) {
  std::string message = R"({"type":"ORDERS","accountId":"ACC-1","body":[)";
  for (int i = 0; i < orders; ++i) {
    if (i > 0) message += ',';
    message += platform_order_json(i);
  }
  message += "]}";
  return fmt::format("{}|{}", message.size(), message);
}

// How long each step of a push took, in milliseconds of wall time and of
// this thread's CPU time (the machine is shared: the CPU figure is the one
// other builds do not inflate).
struct PushSteps {
  double read = 0;   // frame → messages → events
  double apply = 0;  // inbox → journal, state, the session's orders, view upkeep
  double draw = 0;   // render + diff + write
  double read_cpu = 0;
  double apply_cpu = 0;
  double draw_cpu = 0;
  double read_faults = 0;  // page faults while reading (minor ones, on this thread)
  double apply_faults = 0;
};

double thread_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The screen's side of a push: the frame split and its messages read into
// events (the push reader's work), the events posted to the inbox and
// applied as the loop applies them, then the frame drawn and written.
PushSteps push_and_draw(App& app, term::Terminal& terminal, const std::string& frame) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_ms();
  const double faults_start = thread_faults();
  std::vector<BrokerEvent> events;
  for (auto& m : dxtrade::parse_atmosphere_frame(frame).second) {
    for (auto& e : dxtrade::into_broker_events(std::move(m))) events.push_back(std::move(e));
  }
  const auto read = Clock::now();
  const double cpu_read = thread_cpu_ms();
  const double faults_read = thread_faults();
  for (auto& e : events) app.inbox.post(input::Event{app.generation, std::move(e), read});
  advance(app);
  const auto applied = Clock::now();
  const double cpu_applied = thread_cpu_ms();
  const double faults_applied = thread_faults();
  auto drawn = terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
  benchmark::DoNotOptimize(drawn);
  const auto done = Clock::now();
  const double cpu_done = thread_cpu_ms();
  return {ms(read - start),     ms(applied - read),     ms(done - applied),
          cpu_read - cpu_start, cpu_applied - cpu_read, cpu_done - cpu_applied,
          faults_read - faults_start, faults_applied - faults_read};
}

App push_app() {
  App app = session_app(0);
  Account account;
  account.id = "ACC-1";
  account.paper_money = true;
  app.state.current_account = account;
  // The selection stays on a position of the active symbol, so no quote
  // subscription (a broker command) starts during the measurement.
  app.focus = Focus::PositionsTable;
  app.positions_table.selected = 0;
  app.active_symbol = app.state.positions[0].symbol;
  return app;
}

// An ORDERS push of 5,000 orders, from its first byte to the frame that
// shows it written to the in-memory terminal: into an empty session (the
// first snapshot) and, with argument 1, into a session that holds the same
// 5,000 already (the list sent again after one order changed). The thread
// hop from the push reader to the screen's inbox is not in it (bench_inbox
// measures an event's way from the inbox to the screen).
void BM_OrdersPush5000(benchmark::State& state) {
  static const std::string frame = orders_frame(5000);
  const bool again = state.range(0) == 1;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("quorell-bench-push-{}", ::getpid());
  PushSteps sum;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    App app = push_app();
    auto created = term::Terminal::create(std::make_unique<term::TestBackend>(200, 50));
    term::Terminal terminal = std::move(*created);
    if (again) push_and_draw(app, terminal, frame);
    // A journal of its own, as a connection has: the loop hands it a copy of
    // every order list; its thread writes them beside the measurement.
    auto logger = OrderLogger::start_at((dir / fmt::format("orders-{}.db", run++)).string());
    if (!logger) {
      state.SkipWithError("the journal did not start");
      break;
    }
    app.order_logger = std::move(*logger);
    (void)terminal.draw([&](term::Frame& f) { render(f.buffer(), f.area(), app); });
    state.ResumeTiming();
    const PushSteps steps = push_and_draw(app, terminal, frame);
    state.PauseTiming();
    sum.read += steps.read;
    sum.apply += steps.apply;
    sum.draw += steps.draw;
    sum.read_cpu += steps.read_cpu;
    sum.apply_cpu += steps.apply_cpu;
    sum.draw_cpu += steps.draw_cpu;
    sum.read_faults += steps.read_faults;
    sum.apply_faults += steps.apply_faults;
    auto end = app.order_logger->take_end();
    app.order_logger->shutdown();
    app.order_logger.reset();
    if (end) end->wait_for(std::chrono::minutes(5));
    if (app.session_orders.size() != 5000) {
      state.SkipWithError("the push did not reach the session's orders");
      break;
    }
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
  state.counters["read_ms"] = sum.read / n;
  state.counters["apply_ms"] = sum.apply / n;
  state.counters["draw_ms"] = sum.draw / n;
  state.counters["read_cpu_ms"] = sum.read_cpu / n;
  state.counters["apply_cpu_ms"] = sum.apply_cpu / n;
  state.counters["draw_cpu_ms"] = sum.draw_cpu / n;
  state.counters["read_faults"] = sum.read_faults / n;
  state.counters["apply_faults"] = sum.apply_faults / n;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Each iteration waits, untimed, for its journal to write the 5,000 rows.
BENCHMARK(BM_OrdersPush5000)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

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
