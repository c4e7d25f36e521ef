// Hotkey to wire: the time from a limit order handed to a connector's handle
// (what a hotkey does once it has its price) until the first byte of the
// order request can be read at the simulator's socket, on loopback.
//
// The simulator stamps every request with the steady clock (CLOCK_MONOTONIC,
// one clock for every process on the machine): when its first byte could be
// read and, for HTTP, when the answer was ready. DXtrade sends a pre-check
// first and the order only after its answer, so two figures are given there:
// the whole time, and the client's own part (the pre-check round trip
// excluded: hand-over to the pre-check's first byte, plus the pre-check's
// answer to the order's first byte). TWS takes the order at once.
//
// A plain program rather than a Google Benchmark: the figure is a latency
// distribution (p50/p99), stamped by another process. It accepts and ignores
// the --benchmark_* flags `make bench` passes to every benchmark.
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"
#include "sim_process.hpp"

namespace {

using quorell::BrokerSession;
using quorell::Config;
using quorell::OrderRequest;
using quorell::testing::SimProcess;

constexpr int WARMUP = 20;

// CPU time of the calling thread: the client's own work on an order, which
// the machine's load does not stretch the way it stretches wake-ups.
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Figure {
  std::string broker;
  std::string what;
  std::vector<double> micros;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A resting buy far below the market, so the book does not move under us.
OrderRequest resting_buy(const std::string& symbol) {
  OrderRequest r;
  r.symbol = symbol;
  r.side = quorell::trading::Side::Buy;
  r.quantity = 1;
  r.order_type = quorell::trading::OrderType::Limit;
  r.limit_price = 1.25;
  r.time_in_force = quorell::trading::TimeInForce::Day;
  return r;
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stdout, "bench_hotkey_wire: {}\n", what);
  std::exit(1);
}

std::optional<nlohmann::json> find_request(const nlohmann::json& requests, const char* target) {
  for (const auto& r : requests) {
    if (r.value("method", "") == "POST" && r.value("target", "") == target) return r;
  }
  return std::nullopt;
}

// A DXtrade session on the simulator, with the connect's settle waits cut
// short: the simulator answers at once, and the figures start after connect.
quorell::BrokerSession connect_dxtrade(SimProcess& sim) {
  Config config;
  config.broker.choose(quorell::BrokerType::DxTrade);
  config.broker.settings_of<quorell::DxTradeSettings>().base_url = sim.base_url();
  quorell::dxtrade::ConnectOptions options;
  options.timings.switch_wait = std::chrono::milliseconds(50);
  options.timings.drain = std::chrono::milliseconds(200);
  options.timings.drain_read_timeout = std::chrono::milliseconds(50);
  options.timings.route_write_wait = std::chrono::milliseconds(100);
  auto session = quorell::dxtrade::connect_with_credentials(config, {"demo", "demo"}, options);
  if (!session) die("dxtrade connect: " + session.error().text());
  return std::move(*session);
}

void run_dxtrade(SimProcess& sim, int samples, std::vector<Figure>& out) {
  auto session = connect_dxtrade(sim);

  Figure overhead{"dxtrade", "client part (pre-check round trip excluded)", {}};
  Figure total{"dxtrade", "whole (pre-check round trip included)", {}};
  // The parts: client, simulator, client.
  Figure to_pre{"dxtrade", "  hand-over -> pre-check first byte", {}};
  Figure sim_answer{"dxtrade", "  pre-check read -> simulator's answer ready", {}};
  Figure to_order{"dxtrade", "  answer ready -> order first byte", {}};
  Figure cpu{"dxtrade", "  calling thread's CPU for the whole call", {}};
  std::vector<double> order_answer;
  for (int i = 0; i < WARMUP + samples; ++i) {
    if (!sim.clear()) die("cannot clear the simulator's records");
    const int64_t cpu0 = thread_cpu_ns();
    const int64_t t0 = now_ns();
    auto placed = session.handle->place_order(resting_buy("AAPL"));
    const int64_t cpu_used = thread_cpu_ns() - cpu0;
    if (!placed) die("dxtrade place_order: " + placed.error().text());
    auto requests = sim.requests();
    if (!requests) die("cannot read the simulator's requests");
    auto pre = find_request(*requests, "/api/prospectiveMetrics/orders/single");
    auto order = find_request(*requests, "/api/orders/single");
    if (!pre || !order) die("the simulator did not see both order requests");
    const auto pre_in = (*pre)["received_ns"].get<int64_t>();
    const auto pre_out = (*pre)["answered_ns"].get<int64_t>();
    const auto order_in = (*order)["received_ns"].get<int64_t>();
    const auto order_out = (*order)["answered_ns"].get<int64_t>();
    // The simulator's answer to the order, as orders pile up on the account
    // (every sample leaves one more resting order).
    order_answer.push_back(static_cast<double>(order_out - order_in) / 1e3);
    if (i < WARMUP) continue;
    overhead.micros.push_back(static_cast<double>((pre_in - t0) + (order_in - pre_out)) / 1e3);
    total.micros.push_back(static_cast<double>(order_in - t0) / 1e3);
    to_pre.micros.push_back(static_cast<double>(pre_in - t0) / 1e3);
    sim_answer.micros.push_back(static_cast<double>(pre_out - pre_in) / 1e3);
    to_order.micros.push_back(static_cast<double>(order_in - pre_out) / 1e3);
    cpu.micros.push_back(static_cast<double>(cpu_used) / 1e3);
  }
  session.handle->disconnect();
  out.push_back(std::move(overhead));
  out.push_back(std::move(to_pre));
  out.push_back(std::move(to_order));
  out.push_back(std::move(cpu));
  out.push_back(std::move(total));
  out.push_back(std::move(sim_answer));
  // The first and the last 50 orders: equal when the simulator's answer does
  // not grow with the orders resting on the account.
  const std::size_t n = std::min<std::size_t>(50, order_answer.size());
  Figure first{"dxtrade", fmt::format("simulator's order answer, orders 1-{}", n), {}};
  first.micros.assign(order_answer.begin(), order_answer.begin() + static_cast<long>(n));
  Figure last{"dxtrade",
              fmt::format("simulator's order answer, orders {}-{}", order_answer.size() - n + 1,
                          order_answer.size()),
              {}};
  last.micros.assign(order_answer.end() - static_cast<long>(n), order_answer.end());
  out.push_back(std::move(first));
  out.push_back(std::move(last));
}

void run_ibkr(SimProcess& sim, int samples, std::vector<Figure>& out) {
  Config config;
  config.broker.choose(quorell::BrokerType::Ibkr);
  config.broker.settings_of<quorell::IbkrSettings>().gateway_address = fmt::format("127.0.0.1:{}", *sim.tws_port());
  config.broker.settings_of<quorell::IbkrSettings>().client_id = 11;
  auto session = quorell::ibkr::connect(config);
  if (!session) die("ibkr connect: " + session.error().text());

  Figure total{"ibkr", "whole (TWS takes the order at once)", {}};
  for (int i = 0; i < WARMUP + samples; ++i) {
    // One hotkey at a time, as a trader presses them: the connection's pacer
    // (below TWS's 50 messages a second) would otherwise hold back the
    // samples of a burst, which measures the pacing rather than the path.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!sim.clear()) die("cannot clear the simulator's records");
    const int64_t t0 = now_ns();
    auto placed = session->handle->place_order(resting_buy("AAPL"));
    if (!placed) die("ibkr place_order: " + placed.error().text());
    // The gateway records the message once it has read all of it. The
    // client has written it by now, but on a busy machine the simulator may
    // not have run yet: polls were once counted (200, back to back) and ran
    // out before it did. Now they are bounded by time, a figure no sample
    // comes near, and the stamp is the simulator's, so waiting costs nothing.
    std::optional<int64_t> at;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!at && std::chrono::steady_clock::now() < deadline) {
      auto stamps = sim.get("/__sim/tws-received-at");
      auto received = sim.tws_received();
      if (!received || !stamps) die("cannot read the gateway's records");
      auto times = nlohmann::json::parse(stamps->body, nullptr, false);
      // Two reads, so a message may have come in between: only the records
      // both lists hold are paired, and a new poll sees the rest.
      for (size_t k = 0; k < received->size() && k < times.size(); ++k) {
        const auto& fields = (*received)[k];
        if (!fields.empty() && fields[0] == "3") at = times[k].get<int64_t>();  // placeOrder
      }
      if (!at) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!at) die("the gateway never saw the placeOrder within 10 s");
    if (i < WARMUP) continue;
    total.micros.push_back(static_cast<double>(*at - t0) / 1e3);
  }
  session->handle->disconnect();
  out.push_back(std::move(total));
}

// The simulator's own answer to an order with `resting` orders already
// resting on each account (its --orders), for both brokers: DXtrade from the
// order request's first byte to its answer being ready (the push of the
// account's whole order list follows the answer), TWS from the placeOrder's
// first byte to the openOrder and orderStatus written. Orders go one at a
// time with a pause between them, so each push of the whole list has been
// read by the client before the next order.
void run_resting(int resting, std::vector<Figure>& out) {
  constexpr int SAMPLES = 40;
  constexpr int SKIPPED = 5;
  auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0",
                                    "--seed", "7", "--orders", std::to_string(resting)});
  if (!started) die("cannot start the simulator: " + started.error().text());
  SimProcess& sim = **started;

  auto dx = connect_dxtrade(sim);
  // The push channel is read, as the program reads it, so the lists the
  // simulator pushes after each order are taken off the socket.
  auto dx_stream = std::move(*dx.streamer).start();
  if (!dx_stream) die("dxtrade stream: " + dx_stream.error().text());
  Figure dx_answer{"dxtrade", fmt::format("simulator's order answer, {} resting", resting), {}};
  for (int i = 0; i < SKIPPED + SAMPLES; ++i) {
    // Takes the events off the channel for a while, as the program would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      quorell::BrokerEvent event;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      if (dx_stream->events.recv_for(event, left + std::chrono::milliseconds(1)) ==
          quorell::TryRecv::Closed) {
        die("the push channel closed");
      }
    }
    if (!sim.clear()) die("cannot clear the simulator's records");
    auto placed = dx.handle->place_order(resting_buy("MSFT"));
    if (!placed) die("dxtrade place_order: " + placed.error().text());
    auto requests = sim.requests();
    if (!requests) die("cannot read the simulator's requests");
    auto order = find_request(*requests, "/api/orders/single");
    if (!order) die("the simulator did not see the order request");
    if (i < SKIPPED) continue;
    dx_answer.micros.push_back(static_cast<double>((*order)["answered_ns"].get<int64_t>() -
                                                   (*order)["received_ns"].get<int64_t>()) /
                               1e3);
  }
  dx.handle->disconnect();

  Config tws_config;
  tws_config.broker.choose(quorell::BrokerType::Ibkr);
  tws_config.broker.settings_of<quorell::IbkrSettings>().gateway_address = fmt::format("127.0.0.1:{}", *sim.tws_port());
  tws_config.broker.settings_of<quorell::IbkrSettings>().client_id = 11;
  auto tws = quorell::ibkr::connect(tws_config);
  if (!tws) die("ibkr connect: " + tws.error().text());
  Figure tws_answer{"ibkr", fmt::format("simulator's order answer, {} resting", resting), {}};
  for (int i = 0; i < SKIPPED + SAMPLES; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!sim.clear()) die("cannot clear the simulator's records");
    auto placed = tws->handle->place_order(resting_buy("MSFT"));
    if (!placed) die("ibkr place_order: " + placed.error().text());
    // Polled as in run_ibkr: the gateway records the message once it has
    // read all of it, which on a busy machine may be a while.
    std::optional<double> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer && std::chrono::steady_clock::now() < deadline) {
      auto received = sim.tws_received();
      auto in = sim.get("/__sim/tws-received-at");
      auto done = sim.get("/__sim/tws-answered-at");
      if (!received || !in || !done) die("cannot read the gateway's records");
      auto in_at = nlohmann::json::parse(in->body, nullptr, false);
      auto done_at = nlohmann::json::parse(done->body, nullptr, false);
      for (size_t k = 0; k < received->size() && k < in_at.size() && k < done_at.size(); ++k) {
        const auto& fields = (*received)[k];
        if (fields.empty() || fields[0] != "3" || done_at[k].get<int64_t>() == 0) continue;
        answer = static_cast<double>(done_at[k].get<int64_t>() - in_at[k].get<int64_t>()) / 1e3;
      }
      if (!answer) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!answer) die("the gateway never answered the placeOrder within 10 s");
    if (i < SKIPPED) continue;
    tws_answer.micros.push_back(*answer);
  }
  tws->handle->disconnect();
  out.push_back(std::move(dx_answer));
  out.push_back(std::move(tws_answer));
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--samples=", 10) == 0) samples = std::atoi(argv[i] + 10);
  }
  if (samples < 1) die("--samples must be at least 1");

  // The connectors write their "[order]" lines to standard error; the
  // program sends those to a file while the screen is up, and so do we.
  const auto log = std::filesystem::temp_directory_path() / "bench_hotkey_wire.stderr.log";
  if (std::freopen(log.c_str(), "w", stderr) == nullptr) die("cannot redirect stderr");

  auto sim = SimProcess::start(
      {"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0", "--seed", "7"});
  if (!sim) die("cannot start the simulator: " + sim.error().text());

  std::vector<Figure> figures;
  run_dxtrade(**sim, samples, figures);
  run_ibkr(**sim, samples, figures);
  sim->reset();  // the first simulator stops before the next ones start
  for (int resting : {10, 5000}) run_resting(resting, figures);

  fmt::print(
      "hotkey to wire on loopback: limit order handed to the handle -> first byte of the "
      "order request readable at the simulator; {} samples after {} warm-up\n",
      samples, WARMUP);
  fmt::print("{:<8} {:<46} {:>9} {:>9} {:>9}\n", "broker", "figure", "p50 µs", "p99 µs", "max µs");
  for (const auto& f : figures) {
    fmt::print("{:<8} {:<46} {:>9.1f} {:>9.1f} {:>9.1f}\n", f.broker, f.what,
               percentile(f.micros, 0.50), percentile(f.micros, 0.99),
               *std::max_element(f.micros.begin(), f.micros.end()));
  }
  return 0;
}
