// A BrokerHandle for the key and order-form tests: it writes each call and
// its arguments as one line of text and answers as the test told it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "broker.hpp"
#include "keys.hpp"

namespace quorell::tui::testing {

class RecordingHandle final : public BrokerHandle {
 public:
  std::vector<std::string> calls;
  Result<std::string> place_answer = std::string("order 42 accepted");
  Result<std::string> cancel_answer = std::string("cancelled");
  Result<std::string> close_answer = std::string("closing");
  Result<std::optional<std::vector<Position>>> positions_answer = std::nullopt;
  Result<std::optional<std::vector<Order>>> orders_answer = std::nullopt;
  Result<void> history_answer{};
  // Runs inside place_order and close_position, before they answer: what
  // reaches the screen while the request is out.
  std::function<void()> while_sending;

  Result<std::string> place_order(const OrderRequest& r) override {
    calls.push_back(fmt::format("place_order {} {} {} {} {} {}", r.symbol,
                                trading::side_text(r.side), number_text(r.quantity),
                                trading::order_type_text(r.order_type),
                                r.limit_price ? number_text(*r.limit_price) : "none",
                                trading::time_in_force_text(r.time_in_force)) +
                    (r.position_effect || r.instrument_id ? " +extra" : ""));
    if (while_sending) while_sending();
    return place_answer;
  }
  Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
    calls.push_back(fmt::format("cancel_order '{}' {}", account, id));
    return cancel_answer;
  }
  Result<std::string> close_position(const std::string& id, const std::string& symbol) override {
    calls.push_back(fmt::format("close_position '{}' {}", id, symbol));
    if (while_sending) while_sending();
    return close_answer;
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    calls.push_back("search_symbol");
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override {
    calls.push_back("get_instrument_info");
    return Instrument{};
  }
  Result<void> switch_account(const std::string& id) override {
    calls.push_back("switch_account " + id);
    return {};
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    std::string s = "subscribe_quotes";
    for (const auto& sym : symbols) s += " " + sym;
    calls.push_back(s);
    return fail(Error::http("subscriptions are refused in tests"));
  }
  Result<std::optional<std::vector<Position>>> get_positions() override {
    calls.push_back("get_positions");
    return positions_answer;
  }
  Result<std::optional<std::vector<Order>>> get_orders() override {
    calls.push_back("get_orders");
    return orders_answer;
  }
  std::string broker_name() const override { return "test"; }
  Result<void> request_order_history(int64_t, int64_t) override {
    calls.push_back("request_order_history");
    return history_answer;
  }
  void disconnect() override { calls.push_back("disconnect"); }
};

// An App connected to a RecordingHandle, with no hotkeys unless given.
struct ConnectedApp {
  App app;
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();

  explicit ConnectedApp(std::vector<HotkeyBinding> hotkeys = {}) {
    Config config;
    config.broker.settings_of<DxTradeSettings>().base_url = "https://127.0.0.1:1";
    config.hotkeys = std::move(hotkeys);
    app = make_app(std::move(config), "", Connectors{});
    app.handle = handle;
    // Commands run at once, so each test reads their outcome right after
    // the key; the worker's own tests cover the threads.
    app.run_commands_inline = true;
    // Tests press keys microseconds apart; the repeat filter has tests of
    // its own with a real window.
    app.repeat.set_window(std::chrono::milliseconds(0));
  }
};

inline Position position(std::optional<std::string> symbol, std::optional<double> qty,
                         std::optional<std::string> uid = std::nullopt) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  p.uid = std::move(uid);
  return p;
}

inline PriceQuote quote(const std::string& symbol, std::optional<double> bid,
                        std::optional<double> ask, std::optional<double> last) {
  PriceQuote q;
  q.symbol = symbol;
  q.bid = bid;
  q.ask = ask;
  q.last = last;
  return q;
}

// A quote as the broker's answer to the symbol's subscription: stored, and
// counted as arrived after any subscription the test makes (the program
// subscribes when the selection moves, which tests do after setting quotes).
inline void put_quote(App& app, const PriceQuote& q) {
  app.state.quotes[q.symbol] = q;
  app.quote_arrivals.quote_arrived(q.symbol,
                                   std::chrono::steady_clock::now() + std::chrono::hours(1));
}

inline term::KeyEvent press(char32_t c, term::Modifiers m = term::NONE) {
  return term::KeyEvent{term::KeyCode::character(c), m, term::KeyKind::Press};
}
inline term::KeyEvent press(term::Key k, term::Modifiers m = term::NONE) {
  return term::KeyEvent{term::KeyCode(k), m, term::KeyKind::Press};
}

}  // namespace quorell::tui::testing
