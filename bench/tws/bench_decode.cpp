// Decoder throughput over a recorded-style stream of the messages an order
// flow produces: openOrder, orderStatus and position, framed as on the wire.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace {

std::string nul(std::string text) {
  for (char& c : text) {
    if (c == '|') c = '\0';
  }
  return text;
}

// One openOrder of a plain STK order at server 178, as TWS sends it.
std::string open_order(int id) {
  const std::string dmax = "1.7976931348623157E308|";
  std::string m =
      "5|" + std::to_string(id) +
      "|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|100|LMT|150.25|0.0|DAY||DU1234567||"
      "0||28|600745656|0|0|0||600745656.0/DU1234567/100|||"
      // modelCode .. volatilityType
      "||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|"
      // the delta-neutral block TWS always sends, then up to the combo counts
      "None||0||||?|0|0||0|0||||||0|0|0|"
      // scale, hedge, clearing, algo, whatIf, order state
      "2147483647|2147483647|||0||IB|0|0||0|0|PreSubmitted|";
  for (int i = 0; i < 9; ++i) m += dmax;
  m += "|||||0|0|0|None|";
  for (int i = 0; i < 6; ++i) m += dmax;
  m += "0||||0|1|0|0|0||||0||100|0.02|||";
  return nul(m);
}

std::string recorded_stream(int orders) {
  std::string stream;
  for (int i = 0; i < orders; ++i) {
    stream += tws::frame(open_order(1000 + i));
    stream += tws::frame(
        nul("3|" + std::to_string(1000 + i) + "|Submitted|0|100|0|600745656|0|0|28||0|"));
    stream += tws::frame(nul("61|3|DU1234567|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|" +
                             std::to_string(100 + i) + "|150.25|"));
  }
  return stream;
}

void BM_DecodeOrderFlow(benchmark::State& state) {
  const std::string stream = recorded_stream(1000);
  std::size_t messages = 0;
  for (auto _ : state) {
    tws::FrameSplitter splitter;
    splitter.feed(stream);
    for (;;) {
      auto payload = splitter.next();
      if (!payload || !*payload) break;
      auto message = tws::decode_payload(**payload, 178);
      if (!message) state.SkipWithError(message.error().text.c_str());
      benchmark::DoNotOptimize(message);
      ++messages;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.SetBytesProcessed(static_cast<int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_DecodeOrderFlow)->Unit(benchmark::kMillisecond);

void BM_DecodeOpenOrder(benchmark::State& state) {
  const std::string payload = open_order(7);
  if (auto check = tws::decode_payload(payload, 178); !check) {
    state.SkipWithError(check.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto message = tws::decode_payload(payload, 178);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOpenOrder);

}  // namespace
