// The message log and the price history behind the help, log and chart
// overlays.
#include "screen_memory.hpp"

#include <algorithm>
#include <cmath>

#include "app.hpp"

namespace quorell::tui {

void note_status(App& app, std::chrono::system_clock::time_point now) {
  ScreenMemory& memory = app.memory;
  if (app.status_message == memory.last_status) return;
  // Stored even when the message is empty, so the same text shown again after the line was emptied
  // is logged a second time.
  memory.last_status = app.status_message;
  if (app.status_message.empty()) return;
  memory.status_log.push_back({now, app.status_message});
  while (memory.status_log.size() > STATUS_LOG_SIZE) memory.status_log.pop_front();
}

namespace {

std::optional<double> quote_price(const App& app, const std::string& symbol) {
  auto quote = app.state.quotes.find(symbol);
  if (quote == app.state.quotes.end()) return std::nullopt;
  std::optional<double> price = quote->second.last;
  // Bid 10.00 and ask 10.10 without a last trade give 10.05. A last trade that is present but
  // zero, negative or not finite is rejected below, without trying the middle.
  if (!price && quote->second.bid && quote->second.ask)
    price = (*quote->second.bid + *quote->second.ask) / 2;
  if (price && (!std::isfinite(*price) || *price <= 0)) return std::nullopt;
  return price;
}

bool quote_live(const App& app, const std::string& symbol) {
  if (!app.handle || app.state.link.status != event::LinkStatus::Connected) return false;
  if (!app.quote_arrivals.arrived_since_subscription(symbol)) return false;
  // A quote the broker flags as delayed is minutes old by design.
  const auto quote = app.state.quotes.find(symbol);
  if (quote != app.state.quotes.end() && quote->second.delayed.value_or(false)) return false;
  const auto arrived = app.quote_arrivals.arrived_at(symbol);
  const auto& down = app.memory.link_down_at;
  // With no outage recorded, any arrival time will do. An arrival at the very moment the link went
  // down still counts.
  return arrived && (!down || *arrived >= *down);
}

}  // namespace

std::string position_symbol(const Position& position) {
  if (position.symbol) return *position.symbol;
  if (position.position_key && position.position_key->position_code)
    return *position.position_key->position_code;
  return "?";
}

std::optional<double> unrealised_pnl(const App& app, const Position& position) {
  const double quantity = position.quantity.value_or(0.0);
  if (quantity == 0 || !position.cost_basis || !std::isfinite(*position.cost_basis))
    return std::nullopt;
  const std::string symbol = position_symbol(position);
  if (!quote_live(app, symbol)) return std::nullopt;
  const std::optional<double> price = quote_price(app, symbol);
  if (!price) return std::nullopt;
  // The quantity keeps its sign, so a negative one gains when the price falls: -100 at a cost of
  // 50 and a price of 48 gives (48 - 50) × -100 = 200.
  return (*price - *position.cost_basis) * quantity;
}

OpenPnlSummary unrealised_pnl(const App& app) {
  OpenPnlSummary summary;
  for (const Position& p : app.state.positions) {
    if (p.quantity.value_or(0.0) == 0) continue;
    OpenPnl open{position_symbol(p), unrealised_pnl(app, p)};
    // A position without a value is still listed but adds nothing to the total, so the total is
    // partial whenever valued is less than the length of the list.
    if (open.pnl) {
      summary.total += *open.pnl;
      ++summary.valued;
    }
    summary.positions.push_back(std::move(open));
  }
  return summary;
}

void note_price(App& app, std::chrono::system_clock::time_point now) {
  ScreenMemory& memory = app.memory;
  // Done before the checks for a symbol and a price, so that losing the active symbol also empties
  // the series.
  if (app.active_symbol != memory.price_symbol) {
    memory.price_symbol = app.active_symbol;
    memory.prices.clear();
  }
  if (!app.active_symbol) return;
  const std::optional<double> price = quote_price(app, *app.active_symbol);
  if (!price) return;
  // Old points go before the comparison with the last one: when a price has stood still for over
  // ten minutes its point is dropped, and the same price is then recorded anew.
  while (!memory.prices.empty() && now - memory.prices.front().at > PRICE_WINDOW)
    memory.prices.pop_front();
  if (!memory.prices.empty() && memory.prices.back().price == *price) return;
  memory.prices.push_back({now, *price});
}

std::vector<double> price_series(const App& app) {
  std::vector<double> values;
  values.reserve(app.memory.prices.size());
  for (const PricePoint& p : app.memory.prices) values.push_back(p.price);
  return values;
}

}  // namespace quorell::tui
