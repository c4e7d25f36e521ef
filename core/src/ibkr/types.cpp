// Conversions from TWS data to the broker-neutral records (see types.hpp).
#include "ibkr/types.hpp"

#include "debug_format.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "tws/wire.hpp"

namespace quorell::ibkr {

// The literals join into one comma-separated string, so each line but the last must end in a comma
// or two tags would fuse. metrics_from_summary looks values up by these exact names; its
// UnrealizedPnL and RealizedPnL have no tag of their own here, because TWS delivers them with
// $LEDGER:ALL.
const char* const ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,"
    "InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Account account_from_ibkr(const std::string& id) {
  Account a;
  a.id = id;
  a.account_code = id;
  a.currency = "USD";
  // rfind with position 0 matches only at the start: "DU123" counts as paper money, "U123" does
  // not.
  a.paper_money = id.rfind("DU", 0) == 0;
  return a;
}

// Matching is case-sensitive. A status without a mapping passes through in upper case, so
// "PendingCancel" becomes "PENDINGCANCEL" and callers must expect values outside the five fixed
// ones.
std::string normalize_order_status(std::string_view s) {
  if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
  if (s == "Submitted") return "WORKING";
  if (s == "Filled") return "FILLED";
  if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
  if (s == "Inactive") return "REJECTED";
  std::string upper(s);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

namespace {

std::string order_type_text(const std::string& t) {
  if (t == "MKT") return "MARKET";
  if (t == "LMT") return "LIMIT";
  if (t == "STP") return "STOP";
  if (t == "STP LMT") return "STOP_LIMIT";
  return t;
}

// Everything but the three listed values, empty text included, comes out as DAY.
std::string tif_text(const std::string& t) {
  if (t == "GTC" || t == "IOC" || t == "GTD") return t;
  return "DAY";
}

}  // namespace

// `s` may be null when no orderStatus has come yet: the status then comes from the openOrder
// itself, and the filled, remaining and average-price fields stay unassigned.
Order order_from_ibkr(const tws::OpenOrder& d, const tws::OrderStatus* s) {
  Order o;
  o.account = d.account;
  o.order_id = std::to_string(d.order_id);
  o.order_chain_id = o.order_id;
  o.order_type = order_type_text(d.order_type);
  o.instrument = d.contract.symbol;
  // Any action other than BUY, such as SSHORT, is shown as SELL.
  o.side = d.action == "BUY" ? "BUY" : "SELL";
  o.tif = tif_text(d.tif);
  o.time_in_force = o.tif;
  o.status = normalize_order_status(s ? s->status : d.status);
  o.quantity = d.total_quantity;
  o.limit_price = d.lmt_price;
  if (s) {
    o.filled_quantity = s->filled;
    o.remaining_quantity = s->remaining;
    // An average of 0 means nothing has filled, so it is not passed on as a price.
    if (s->avg_fill_price > 0) o.average_price = s->avg_fill_price;
  }
  return o;
}

// Gives nullopt for rows of other accounts and for a missing or zero quantity, so a closed
// position drops out of the list.
std::optional<Position> position_from_ibkr(const tws::PositionData& row,
                                           const std::string& account) {
  if (row.account != account) return std::nullopt;
  double quantity = row.position.value_or(0.0);
  if (quantity == 0.0) return std::nullopt;
  Position p;
  const std::string con_id = std::to_string(row.contract.con_id);
  p.uid = row.account + "-" + con_id;
  p.account_id = row.account;
  p.position_key = PositionKey{con_id, row.contract.symbol};
  p.symbol = row.contract.symbol;
  p.quantity = quantity;
  // The cost is a magnitude while the quantity keeps its sign: -100 shares at 50 give a cost of
  // 5000.
  p.cost = std::fabs(quantity * row.avg_cost);
  p.cost_basis = row.avg_cost;
  return p;
}

// Unknown codes stay readable instead of failing: "XYZ" becomes Other("XYZ").
std::string sec_type_text(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> NAMES[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& [c, name] : NAMES) {
    if (c == code) return std::string(name);
  }
  // The code as a quoted string with backslash escapes.
  return "Other(" + debug_text(code) + ")";
}

// An empty map means no summary at all and gives nullopt; a single missing tag only leaves its own
// field empty.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
  if (values.empty()) return std::nullopt;
  auto get = [&](const char* tag) -> std::optional<double> {
    auto it = values.find(tag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  AccountMetrics m;
  m.available_funds = get("AvailableFunds");
  m.open_pl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initial_margin = get("InitMarginReq");
  m.maintenance_margin = get("MaintMarginReq");
  m.net_liquidation = get("NetLiquidation");
  m.cash_without_loan = get("TotalCashValue");
  m.stock_buying_power = get("BuyingPower");
  m.day_closed_pl = get("RealizedPnL");
  return m;
}

// Balances come from `m`, the three P&L fields only from `u`. If the summary holds an open P&L of
// 120 but the update has none, the result is empty, not 120.
AccountMetrics compose_metrics(const tws::Pnl& u, const std::optional<AccountMetrics>& m) {
  AccountMetrics out;
  if (m) {
    out.available_funds = m->available_funds;
    out.equity = m->equity;
    out.initial_margin = m->initial_margin;
    out.maintenance_margin = m->maintenance_margin;
    out.net_liquidation = m->net_liquidation;
    out.cash_without_loan = m->cash_without_loan;
    out.stock_buying_power = m->stock_buying_power;
  }
  // TWS sends DBL_MAX for a value it does not have (a login without P&L,
  // before the first trade): that is "--", never 1.8e308 or 0.
  auto set = [](std::optional<double> v) -> std::optional<double> {
    // isfinite is needed besides the limit because a NaN compares false with it; fabs catches
    // large negative values too.
    if (!v || !std::isfinite(*v) || std::fabs(*v) >= UNSET_PNL) return std::nullopt;
    return v;
  };
  out.open_pl = set(u.unrealized_pnl);
  out.day_closed_pl = set(u.realized_pnl);
  out.day_net_pl = set(u.daily_pnl);
  return out;
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& d) {
  SymbolSuggest s;
  s.id = std::to_string(d.contract.con_id);
  s.symbol = d.contract.symbol;
  if (!d.description.empty()) s.description = d.description;
  s.instrument_type = sec_type_text(d.contract.sec_type);
  return s;
}

Instrument instrument_from_ibkr(const tws::ContractData& d) {
  Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  // TWS's contract block carries no description of its own here; the
  // details' long name stands in, present even when empty.
  i.description = d.long_name;
  i.instrument_type = sec_type_text(d.contract.sec_type);
  i.currency = d.contract.currency;
  std::string joined;
  std::size_t start = 0;
  const std::string& hours = d.trading_hours;
  // Joins the non-empty parts with "; ". For "A;;B" the empty middle part is skipped and the
  // result is "A; B"; the last part has no semicolon, so `end` becomes the size and the next
  // `start` lies past it, ending the loop.
  while (start <= hours.size()) {
    std::size_t end = hours.find(';', start);
    if (end == std::string::npos) end = hours.size();
    if (end > start) {
      if (!joined.empty()) joined += "; ";
      joined += hours.substr(start, end - start);
    }
    start = end + 1;
  }
  if (!joined.empty()) i.trading_hours = joined;
  if (d.min_tick > 0) i.price_increment = d.min_tick;
  if (!d.contract.multiplier.empty()) {
    // The multiplier arrives as text; if it doesn't parse to a finite number, the field keeps its
    // default.
    auto m = tws::parse_real(d.contract.multiplier);
    if (m && std::isfinite(*m)) i.multiplier = *m;
  }
  return i;
}

// Only the symbol varies: with no contract id set, TWS must resolve it as a US dollar stock routed
// through SMART. The quote lines build their requests from this.
tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

}  // namespace quorell::ibkr
