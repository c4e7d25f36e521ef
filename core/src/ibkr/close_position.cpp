// Closing an IBKR position on its own contract (see close_position.hpp).
#include "ibkr/close_position.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "close_quantity.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "quote_gate.hpp"
#include "tick_rounding.hpp"
#include "try.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

namespace {

// How long the position and contract reads wait for TWS.
constexpr std::chrono::seconds READ_WAIT{10};

// Hands each message to `take` until `take` returns false, the budget is spent, or next yields
// something other than a message. The caller is not told which of these ended the read, so it must
// judge by what it collected.
template <typename Take>
void read_for(tws::Subscription& sub, std::chrono::milliseconds budget, Take take) {
  // The deadline is fixed once, so unrelated messages cannot stretch the wait: with a budget of 10
  // s, a message after 4 s leaves 6 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than a full millisecond left already counts as time
    // over.
    if (left.count() <= 0) return;
    tws::Incoming m;
    if (sub.next(m, left) != tws::Poll::Message) return;
    if (!take(m)) return;
  }
}

// "ES (Future)" for anything but a stock, so a refusal says what it is.
std::string label(const std::string& symbol, const std::string& sec_type) {
  // An empty type counts as a stock, the same reading that order_contract and
  // require_stock_contract use.
  if (sec_type.empty() || sec_type == "STK") return symbol;
  return fmt::format("{} ({})", symbol, sec_type_text(sec_type));
}

// Six fixed decimals, then the padding is cut: 100 goes from "100.000000" to "100." to "100", and
// 0.5 ends as "0.5". Trimming stops at the point, so the zeros of 100 itself stay.
std::string plain_quantity(double value) {
  std::string text = fmt::format("{:.6f}", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Through the connection's one position request: a second reqPositions in
// flight would end both lists at the first end marker.
Result<tws::PositionData> read_position(IbkrHandle& handle, tws::Client& client,
                                        const std::string& account, int con_id,
                                        const std::string& symbol) {
  auto rows = handle.position_rows(client);
  if (!rows) return fail(Error::config(fmt::format("Close failed: {}", rows.error().text())));
  std::optional<tws::PositionData> found;
  for (const auto& row : *rows) {
    // Matched on the account as well as the contract id, because the same contract may be held in
    // another account of the login and that holding must not set the quantity here.
    if (row.account == account && row.contract.con_id == con_id) found = row;
  }
  // A row without a quantity or with zero is refused like a missing row: there is nothing left to
  // close.
  if (!found || !found->position || *found->position == 0.0) {
    return fail(Error::config(fmt::format("No open position in {}", symbol)));
  }
  return *found;
}

// Asks by contract id alone, keeps the first row and reads on to the end marker. If the wait runs
// out after a row came, that row is still used; only a read without any row fails.
Result<tws::ContractData> read_details(tws::Client& client, int con_id) {
  tws::Contract wanted;
  wanted.con_id = con_id;
  auto sub = client.request_contract_details(wanted);
  if (!sub)
    return fail(Error::config(fmt::format("Contract details failed: {}", sub.error().text)));
  std::optional<tws::ContractData> found;
  std::optional<std::string> refused;
  read_for(*sub, READ_WAIT, [&](const tws::Incoming& m) {
    if (const auto* d = std::get_if<tws::ContractData>(&m)) {
      if (!found) found = *d;
      return true;
    }
    // A warning falls through to the return below and the read goes on. Any other error ends it
    // and outweighs a row already found, since `refused` is tested first.
    if (const auto* e = std::get_if<tws::ErrorMessage>(&m); e && !tws::is_warning_code(e->code)) {
      refused = tws_error_text(*e);
      return false;
    }
    return !std::holds_alternative<tws::ContractDataEnd>(m);
  });
  if (refused) return fail(Error::config(fmt::format("Contract details failed: {}", *refused)));
  if (!found) return fail(Error::config(fmt::format("No contract found for id {}", con_id)));
  return *found;
}

// A fresh quote on the contract: waits until both sides came or the wait is
// over. TWS's marketDataType notice and the delayed tick types say whether
// the data are live.
Result<CloseQuote> read_quote(tws::Client& client, const tws::Contract& contract,
                              const std::string& shown) {
  auto sub = client.request_market_data(contract);
  if (!sub) return fail(Error::config(fmt::format("No quote for {}: {}", shown, sub.error().text)));
  CloseQuote quote;
  std::optional<std::string> refused;
  read_for(*sub, CLOSE_QUOTE_WAIT, [&](const tws::Incoming& m) {
    if (const auto* t = std::get_if<tws::MarketDataType>(&m)) {
      // Only type 1 is live data, so frozen data are marked as delayed too.
      quote.delayed = t->market_data_type != 1;
    } else if (const auto* p = std::get_if<tws::TickPrice>(&m)) {
      const bool delayed_tick = p->tick_type == 66 || p->tick_type == 67;
      const bool bid = p->tick_type == 1 || p->tick_type == 66;
      const bool ask = p->tick_type == 2 || p->tick_type == 67;
      // A side with size 0 is a side withdrawn, not a price.
      const bool withdrawn = !p->price || (p->size && *p->size == 0.0);
      // A withdrawn side clears a price that came earlier, so a bid of 10.00 followed by a bid of
      // size 0 leaves no bid and the read waits for a new one. A tick without a size counts by its
      // price alone.
      if (bid) quote.bid = withdrawn ? std::nullopt : p->price;
      if (ask) quote.ask = withdrawn ? std::nullopt : p->price;
      if ((bid || ask) && delayed_tick) quote.delayed = true;
    } else if (const auto* e = std::get_if<tws::ErrorMessage>(&m)) {
      if (tws::is_warning_code(e->code)) return true;
      refused = tws_error_text(*e);
      return false;
    }
    // Ends the read as soon as both sides are there. When the time runs out first, the quote goes
    // back with one side or none and without an error; plan_close decides whether that is enough.
    return !(quote.bid && quote.ask);
  });
  if (refused) return fail(Error::config(fmt::format("No quote for {}: {}", shown, *refused)));
  return quote;
}

}  // namespace

std::optional<int> con_id_of_position(const std::string& position_id) {
  const std::size_t dash = position_id.rfind('-');
  // Only the text after the last dash is read, so dashes within the account do no harm: "A-B-123"
  // gives 123. Text without a dash is tried whole.
  const std::string_view digits = dash == std::string::npos
                                      ? std::string_view(position_id)
                                      : std::string_view(position_id).substr(dash + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so `end`
  // must reach the end of the text: "12x" is refused. A number too large for int sets `ec`, and
  // zero names no contract.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// The quote request and the order both use the contract built here, so the price is read on the
// same routing the order is sent to.
tws::Contract order_contract(const tws::ContractData& details) {
  tws::Contract c;
  c.con_id = details.contract.con_id;
  c.symbol = details.contract.symbol;
  c.sec_type = details.contract.sec_type;
  c.currency = details.contract.currency;
  c.last_trade_date_or_contract_month = details.contract.last_trade_date_or_contract_month;
  c.strike = details.contract.strike;
  c.right = details.contract.right;
  c.multiplier = details.contract.multiplier;
  c.trading_class = details.contract.trading_class;
  c.local_symbol = details.contract.local_symbol;
  const bool stock = c.sec_type.empty() || c.sec_type == "STK";
  // The test is (stock or no exchange) before the choice: a future listed on CME stays on CME,
  // while a contract whose details name no exchange falls back to SMART.
  c.exchange = stock || details.contract.exchange.empty() ? "SMART" : details.contract.exchange;
  if (stock) c.primary_exchange = details.contract.primary_exchange;
  return c;
}

// Settles side and quantity first, then the reference price, the tick rounding and the guards.
// Each step needs the result of the one before, and the first that fails gives the refusal text.
tl::expected<ClosePlan, std::string> plan_close(const std::string& symbol,
                                                const tws::PositionData& row,
                                                const tws::ContractData& details,
                                                const CloseQuote& quote,
                                                const trading::GuardLimits& guards) {
  const std::string shown = label(symbol, details.contract.sec_type);
  auto whole = trading::close_all_quantity(row.position.value_or(0.0));
  if (!whole) return tl::unexpected(fmt::format("No open position in {}", shown));

  PriceQuote q;
  q.symbol = shown;
  q.bid = quote.bid;
  q.ask = quote.ask;
  trading::QuoteGateInput gate;
  gate.symbol = shown;
  gate.link_live = true;
  // Points at the local `q`, which must outlive the gate_quote call. One side alone is enough to
  // pass a quote on; null means that neither side came.
  gate.quote = (quote.bid || quote.ask) ? &q : nullptr;
  gate.arrived_since_subscription = true;
  gate.delayed = quote.delayed;
  auto reference = trading::gate_quote(gate, whole->side);
  if (!reference) {
    // The case without any price gets its own text, which names the wait; every other refusal
    // keeps the gate's words.
    if (gate.quote == nullptr) {
      return tl::unexpected(fmt::format("No quote for {} within {} s — close not priced", shown,
                                        CLOSE_QUOTE_WAIT.count()));
    }
    return tl::unexpected(reference.error());
  }
  // A tick size of zero or less is passed on as unknown, not as an increment to round by.
  const std::optional<double> increment =
      details.min_tick > 0 ? std::optional<double>(details.min_tick) : std::nullopt;
  const double price = QUORELL_TRY(trading::round_to_tick(*reference, whole->side, increment));

  trading::GuardedOrder guarded;
  guarded.quantity = whole->quantity;
  guarded.price = price;
  // The guards get the unrounded quote next to the rounded limit, so they can compare the two.
  guarded.reference = *reference;
  // The multiplier arrives as text. Text that is no number, or a value that is not finite and
  // above zero, leaves the default of GuardedOrder in place.
  if (auto m = tws::parse_real(details.contract.multiplier); m && std::isfinite(*m) && *m > 0) {
    guarded.multiplier = *m;
  }
  QUORELL_TRY(trading::check_order_guards(guards, guarded));
  return ClosePlan{order_contract(details), whole->side, whole->quantity, price};
}

Result<std::string> close_position_on_contract(IbkrHandle& handle,
                                               const std::string& position_id,
                                               const std::string& symbol) {
  const auto con_id = con_id_of_position(position_id);
  if (!con_id) {
    return fail(Error::config(fmt::format("Cannot close {}: the position names no contract ({:?})",
                                          symbol, position_id)));
  }
  // Held for the whole close, so a disconnect on another thread can empty the handle's slot
  // without destroying the client under these calls.
  const std::shared_ptr<tws::Client> client = QUORELL_TRY(handle.client());
  // Copied once, so the position read and the order name the same account even if switch_account
  // runs in between.
  const std::string account = handle.account_id();
  const tws::PositionData row =
      QUORELL_TRY(read_position(handle, *client, account, *con_id, symbol));
  const tws::ContractData details = QUORELL_TRY(read_details(*client, *con_id));
  const std::string shown = label(symbol, details.contract.sec_type);
  const CloseQuote quote = QUORELL_TRY(read_quote(*client, order_contract(details), shown));
  auto plan = plan_close(symbol, row, details, quote, handle.guards());
  if (!plan) return fail(Error::config(plan.error()));

  tws::Order order;
  order.action = std::string(trading::side_text(plan->side));
  order.total_quantity = plan->quantity;
  order.order_type = "LMT";
  order.lmt_price = plan->limit_price;
  order.tif = std::string(trading::time_in_force_text(trading::TimeInForce::Day));
  order.account = account;
  // The connection's one order-id sequence, and the book that shows TWS's
  // answer (an error alone, even) on the order's row.
  const int32_t order_id = handle.book().ids().take();
  // Recorded before the send, because TWS's answer may be handled on another thread before
  // place_order returns here.
  handle.book().placed(order_id, plan->contract.symbol, order);
  if (auto sent = client->place_order(order_id, plan->contract, order); !sent) {
    return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().text)));
  }
  // Says that the order was sent, not that TWS accepted it; nothing here waits for the answer.
  return fmt::format("Order {} submitted: {} {} {} @ {}", order_id, order.action,
                     plain_quantity(plan->quantity), shown, plan->limit_price);
}

Result<void> require_stock_contract(const IbkrHandle& handle, const std::string& instrument_id,
                                    const std::string& symbol) {
  int con_id = 0;
  const auto [end, ec] =
      std::from_chars(instrument_id.data(), instrument_id.data() + instrument_id.size(), con_id);
  // Here the whole text must be the contract id, unlike in con_id_of_position: "A-123" is refused,
  // as are zero, a negative number and one that overflows int.
  if (instrument_id.empty() || ec != std::errc() ||
      end != instrument_id.data() + instrument_id.size() || con_id <= 0) {
    return fail(Error::config(fmt::format("Invalid contract id: {}", instrument_id)));
  }
  const std::shared_ptr<tws::Client> client = QUORELL_TRY(handle.client());
  const tws::ContractData details = QUORELL_TRY(read_details(*client, con_id));
  const tws::Contract& c = details.contract;
  // Both the type and the symbol must fit. The id of an ES future sent with the symbol "ES" passes
  // the symbol test but fails on its type.
  if ((!c.sec_type.empty() && c.sec_type != "STK") || c.symbol != symbol) {
    return fail(
        Error::config(fmt::format("{} is contract {}, not the stock {} — close it whole instead",
                                  label(c.symbol, c.sec_type), con_id, symbol)));
  }
  return {};
}

}  // namespace quorell::ibkr
