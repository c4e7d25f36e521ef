// One configurable broker for the tests of everything above the connectors:
// each call is written down as one line of text ("switch_account SIM-1",
// "place_order AAPL BUY 100 LIMIT 10.5 DAY"), and each operation answers
// what the test set before handing the broker out. The program's worker
// calls it from its own threads, so the record is read through calls().
#pragma once

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker.hpp"
#include "order_terms.hpp"
#include "trade_side.hpp"

namespace quorell::testing {

class FakeBroker final : public BrokerHandle {
 public:
  explicit FakeBroker(std::string name = "test") : name_(std::move(name)) {}

  // The answers; set them before the broker is shared with the program.
  Result<std::string> place_answer = std::string("order 42 accepted");
  Result<std::string> cancel_answer = std::string("cancelled");
  Result<std::string> close_answer = std::string("closing");
  Result<void> switch_answer{};
  Result<void> subscribe_answer{};
  Result<void> history_answer{};
  Result<std::optional<std::vector<Position>>> positions_answer = std::nullopt;
  Result<std::optional<std::vector<Order>>> orders_answer = std::nullopt;
  // Runs inside place_order and close_position before they answer: what
  // the program does while a request is out (a gate stalls it there).
  std::function<void()> while_sending;

  Result<std::string> place_order(const OrderRequest& r) override {
    record(fmt::format("place_order {} {} {} {} {} {}", r.symbol, trading::side_text(r.side),
                       number(r.quantity), trading::order_type_text(r.order_type),
                       r.limit_price ? number(*r.limit_price) : "none",
                       trading::time_in_force_text(r.time_in_force)) +
           (r.position_effect || r.instrument_id ? " +extra" : ""));
    if (while_sending) while_sending();
    return place_answer;
  }
  Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
    record(fmt::format("cancel_order '{}' {}", account, id));
    return cancel_answer;
  }
  Result<std::string> close_position(const std::string& id, const std::string& symbol) override {
    record(fmt::format("close_position '{}' {}", id, symbol));
    if (while_sending) while_sending();
    return close_answer;
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    record("search_symbol");
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override {
    record("get_instrument_info");
    return Instrument{};
  }
  Result<void> switch_account(const std::string& id) override {
    record("switch_account " + id);
    return switch_answer;
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    std::string line = "subscribe_quotes";
    for (const auto& symbol : symbols) line += " " + symbol;
    record(std::move(line));
    return subscribe_answer;
  }
  Result<std::optional<std::vector<Position>>> get_positions() override {
    record("get_positions");
    return positions_answer;
  }
  Result<std::optional<std::vector<Order>>> get_orders() override {
    record("get_orders");
    return orders_answer;
  }
  Result<void> request_order_history(int64_t from_ms, int64_t to_ms) override {
    record("request_order_history");
    {
      std::lock_guard lock(mutex_);
      history_range_ = {from_ms, to_ms};
    }
    return history_answer;
  }
  std::string broker_name() const override { return name_; }
  void disconnect() override { record("disconnect"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls that begin with `prefix` ("subscribe_quotes", "place_order AAPL ").
  std::vector<std::string> calls(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }
  std::size_t count(const std::string& prefix) const { return calls(prefix).size(); }
  // The range of the last order history request, in epoch milliseconds.
  std::pair<int64_t, int64_t> history_range() const {
    std::lock_guard lock(mutex_);
    return history_range_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  // The shortest fixed-notation text that reads back to the same value, as
  // the program's own status lines write numbers.
  static std::string number(double value) {
    std::array<char, 400> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::pair<int64_t, int64_t> history_range_{};
};

}  // namespace quorell::testing
