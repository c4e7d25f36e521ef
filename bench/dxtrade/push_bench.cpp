// Throughput of the push pipeline as the reader thread and the terminal run
// it: one Atmosphere frame at a time is split into envelopes, decoded into
// messages, turned into events and applied to an AppState. The frames
// imitate a busy account: order snapshots, position snapshots and quote
// ticks, each length-prefixed as the platform sends them. Beside it, in the
// same run, the two parsers on the same messages: simdjson On-Demand
// visiting every value (the limit) and the JSON library building its
// document (what the pipeline once did before reading records).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <random>
#include <string>
#include <vector>

#include "dxtrade/ws.hpp"

namespace {

using namespace quorell;

std::string length_prefixed(const std::string& message) {
  // The frames are ASCII, so bytes and UTF-16 units agree.
  return fmt::format("{}|{}", message.size(), message);
}

std::string order_json(std::mt19937& rng, int id) {
  std::uniform_real_distribution<double> price(10.0, 500.0);
  std::uniform_int_distribution<int> qty(1, 1000);
  static const char* symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOG", "AMD"};
  const char* symbol = symbols[id % 8];
  return fmt::format(
      R"({{"account":"ACC-1001","orderId":{},"orderCode":"OC{}","version":{},"clientOrderId":"gwt-uid-1-{}",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"{}","status":"WORKING",)"
      R"("finalStatus":false,"side":"{}","tif":"DAY","legs":[{{"instrument":"{}","positionEffect":"OPENING",)"
      R"("price":{:.2f},"legRatio":1,"quantity":{},"filledQuantity":0,"remainingQuantity":{},"averagePrice":0}}],)"
      R"("orderChainId":{},"quantity":{},"limitPrice":{:.2f},"averagePrice":null,"filledQuantity":0,)"
      R"("remainingQuantity":{},"timeInForce":"DAY","instruments":{{"{}":{}}},)"
      R"("createdTime":1700000000123,"modifiedTime":1700000005123}})",
      id, id, id % 7, id, symbol, id % 2 ? "BUY" : "SELL", symbol, price(rng), qty(rng), qty(rng),
      id, qty(rng), price(rng), qty(rng), symbol, 1000 + id % 8);
}

std::string position_json(std::mt19937& rng, int id) {
  std::uniform_real_distribution<double> price(10.0, 500.0);
  return fmt::format(
      R"({{"uid":"P{}","accountId":"ACC-1001","positionKey":{{"instrumentId":{},"positionCode":"PC{}"}},)"
      R"("quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,)"
      R"("time":1700000000123,"modifiedTime":1700000005123,"userLogin":"trader","takeProfit":null,)"
      R"("stopLoss":null,"symbol":"S{}"}})",
      id, 1000 + id, id, (id % 2 ? 1 : -1) * (100 + id), price(rng), price(rng), price(rng), id);
}

std::string quote_json(std::mt19937& rng, int id) {
  std::uniform_real_distribution<double> price(10.0, 500.0);
  double bid = price(rng);
  return fmt::format(R"({{"symbol":"S{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.2f},"date":{}}})",
                     id % 50, bid, bid + 0.01, bid + 0.005, 1700000000000 + id);
}

struct Corpus {
  std::vector<std::string> frames;
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

// Mostly quote ticks, with an order snapshot (20 orders) and a position
// snapshot (10 positions) every so often, as a busy session looks.
Corpus make_corpus() {
  std::mt19937 rng(42);
  Corpus c;
  c.frames.push_back(length_prefixed(
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"ACC-1001","paperMoney":true},"availableAccounts":[{"id":"ACC-1001"}]}})"));
  for (int i = 0; i < 2000; ++i) {
    std::string message;
    if (i % 20 == 0) {
      std::string body;
      for (int k = 0; k < 20; ++k) body += (k ? "," : "") + order_json(rng, i + k);
      message = R"({"type":"ORDERS","accountId":"ACC-1001","body":[)" + body + "]}";
    } else if (i % 20 == 10) {
      std::string body;
      for (int k = 0; k < 10; ++k) body += (k ? "," : "") + position_json(rng, i + k);
      message = R"({"type":"POSITIONS","accountId":"ACC-1001","body":[)" + body + "]}";
    } else {
      std::string body;
      for (int k = 0; k < 3; ++k) body += (k ? "," : "") + quote_json(rng, i * 3 + k);
      message = R"({"type":"QUOTE","body":[)" + body + "]}";
    }
    c.frames.push_back(length_prefixed(message));
  }
  for (const auto& f : c.frames) c.bytes += f.size();
  c.messages = c.frames.size();
  return c;
}

void BM_PushPipeline(benchmark::State& state) {
  static const Corpus corpus = make_corpus();
  for (auto _ : state) {
    AppState app;
    for (const auto& frame : corpus.frames) {
      auto messages = dxtrade::parse_atmosphere_frame(frame).second;
      for (auto& m : messages) {
        for (auto& e : dxtrade::into_broker_events(std::move(m))) app.apply(std::move(e));
      }
    }
    benchmark::DoNotOptimize(app.orders.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.messages));
}
BENCHMARK(BM_PushPipeline)->Unit(benchmark::kMillisecond);

// The frame splitting and envelope decoding alone, without the state.
void BM_FrameToMessages(benchmark::State& state) {
  static const Corpus corpus = make_corpus();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& frame : corpus.frames)
      n += dxtrade::parse_atmosphere_frame(frame).second.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.messages));
}
BENCHMARK(BM_FrameToMessages)->Unit(benchmark::kMillisecond);

// The messages of the corpus without their length prefixes.
std::vector<std::string> corpus_messages(const Corpus& corpus) {
  std::vector<std::string> out;
  for (const auto& frame : corpus.frames) out.push_back(frame.substr(frame.find('|') + 1));
  return out;
}

// Visits every value: keys, strings, numbers, literals.
void visit(simdjson::ondemand::value value, std::size_t& seen) {
  using simdjson::ondemand::json_type;
  switch (value.type().value()) {
    case json_type::object:
      for (auto field : value.get_object()) {
        seen += field.unescaped_key().value().size();
        visit(field.value().value(), seen);
      }
      break;
    case json_type::array:
      for (auto item : value.get_array()) visit(item.value(), seen);
      break;
    case json_type::string:
      seen += value.get_string().value().size();
      break;
    case json_type::number:
      seen += static_cast<std::size_t>(value.get_double().value() != 0.0);
      break;
    case json_type::boolean:
      seen += static_cast<std::size_t>(value.get_bool().value());
      break;
    case json_type::null:
      seen += static_cast<std::size_t>(value.is_null().value());
      break;
  }
}

void BM_SimdjsonOnDemand(benchmark::State& state) {
  static const Corpus corpus = make_corpus();
  std::vector<simdjson::padded_string> messages;
  for (const auto& m : corpus_messages(corpus)) messages.emplace_back(m);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t seen = 0;
    for (const auto& m : messages) {
      auto doc = parser.iterate(m);
      visit(doc.get_value().value(), seen);
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.messages));
}
BENCHMARK(BM_SimdjsonOnDemand)->Unit(benchmark::kMillisecond);

void BM_JsonLibraryDocument(benchmark::State& state) {
  static const Corpus corpus = make_corpus();
  const std::vector<std::string> messages = corpus_messages(corpus);
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& m : messages) n += nlohmann::json::parse(m).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.messages));
}
BENCHMARK(BM_JsonLibraryDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
