// Speed of the record path the push reader and the journal take: strict
// parsing (against the JSON library's own parser on the same text), reading
// orders, writing the journal's order text, and folding a snapshot into the
// account state.
#include <benchmark/benchmark.h>

#include <string>

#include "json_read.hpp"
#include "state.hpp"
#include "types.hpp"

namespace {

using quorell::Json;

// An ORDERS body as the platform sends it: `count` orders with one leg each.
std::string orders_body(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    // The comma goes before each element except the first, so the array has no trailing comma, and
    // a count of 0 yields "[]", which is still valid JSON.
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    // The index keeps the orders distinct: i = 2 gives orderId 880002, orderCode OC-2,
    // clientOrderId c-2 and orderChainId 770002. The other fields are the same in each order.
    text += R"({"account":"ACC1","orderId":)" + std::to_string(880000 + i) +
            R"(,"orderCode":"OC-)" + n + R"(","version":3,"clientOrderId":"c-)" + n +
            R"(","actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL",)"
            R"("status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
            R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":187.25,)"
            R"("legRatio":1,"quantity":100,"filledQuantity":40,"remainingQuantity":60,)"
            R"("averagePrice":187.2}],"issueTime":"2023-11-14T22:13:20Z",)"
            R"("transactionTime":"2023-11-14T22:13:21Z","orderChainId":)" +
            std::to_string(770000 + i) +
            R"(,"quantity":100,"limitPrice":187.25,"averagePrice":187.2,"filledQuantity":40,)"
            R"("remainingQuantity":60,"timeInForce":"DAY","createdTime":1700000000123,)"
            R"("modifiedTime":1700000000456,"lastFillTime":null,"extra":{"note":"x"}})";
  }
  text += "]";
  return text;
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string text = orders_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result lives inside the loop body, so the timing covers both building the document and
    // freeing it. DoNotOptimize keeps the compiler from dropping a parse whose result is otherwise
    // unused.
    auto parsed = quorell::parse_json(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict)->Arg(100);

void BM_ParseLibrary(benchmark::State& state) {
  const std::string text = orders_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The null callback filters nothing, and the false turns exceptions off: a syntax error would
    // come back as a discarded value instead of a throw.
    auto parsed = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLibrary)->Arg(100);

void BM_ParseAndReadOrders(benchmark::State& state) {
  const std::string text = orders_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = quorell::parse_json(text);
    // Nothing is reserved here, so the growth of the vector is part of the time. BM_ReadOrders
    // does reserve, so the difference between the two figures is not purely the cost of parsing.
    std::vector<quorell::Order> orders;
    // Both dereferences rely on success: text from orders_body must stay acceptable to parse_json
    // and to order_from_json.
    for (const Json& item : *parsed) orders.push_back(*quorell::order_from_json(item));
    benchmark::DoNotOptimize(orders);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Items are orders, not bodies: with Arg(100) each iteration counts as 100, so the reported rate
  // is orders per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndReadOrders)->Arg(100);

void BM_ReadOrders(benchmark::State& state) {
  // Parsing happens once, before the loop, so only the step from document to orders is timed.
  const auto parsed = quorell::parse_json(orders_body(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::vector<quorell::Order> orders;
    orders.reserve(parsed->size());
    for (const Json& item : *parsed) orders.push_back(*quorell::order_from_json(item));
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOrders)->Arg(100);

void BM_OrderToJson(benchmark::State& state) {
  const auto parsed = quorell::parse_json(orders_body(1));
  const quorell::Order order = *quorell::order_from_json(parsed->at(0));
  for (auto _ : state) {
    auto text = quorell::order_to_json(order);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderToJson);

void BM_ApplyOrdersSnapshot(benchmark::State& state) {
  const auto parsed = quorell::parse_json(orders_body(static_cast<int>(state.range(0))));
  std::vector<quorell::Order> orders;
  for (const Json& item : *parsed) orders.push_back(*quorell::order_from_json(item));
  quorell::AppState app;
  quorell::Account account;
  // The id is the one that the order text and the Orders event below also carry; keep the three in
  // step.
  account.id = "ACC1";
  app.apply(quorell::event::Accounts{{account}, account});
  for (auto _ : state) {
    // The orders are passed without a move because each iteration needs them again. The state
    // outlives the iterations, so from the second one on the snapshot meets a state that has
    // already taken the same orders.
    app.apply(quorell::event::Orders{"ACC1", orders});
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyOrdersSnapshot)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
