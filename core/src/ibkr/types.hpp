// Conversions from TWS data to the broker-neutral records: accounts, order
// statuses, orders, positions, account metrics, instruments and symbol
// suggestions. Pure functions, any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "events.hpp"
#include "tws/messages.hpp"

namespace quorell::ibkr {

Account account_from_ibkr(const std::string& id);

// TWS status text -> "PENDING", "WORKING", "FILLED", "CANCELLED",
// "REJECTED", or the text in upper case.
std::string normalize_order_status(std::string_view status);

// An order from openOrder data and, when known, its latest orderStatus.
Order order_from_ibkr(const tws::OpenOrder& data, const tws::OrderStatus* status);

// A position row; nullopt when it is for another account or flat.
std::optional<Position> position_from_ibkr(const tws::PositionData& row,
                                           const std::string& account);

// "Stock", "Option", … or Other("XYZ") for a code we do not name.
std::string sec_type_text(std::string_view code);

// The account-summary tags we ask for, in TWS's order, joined with ",".
extern const char* const ACCOUNT_SUMMARY_TAGS;

// Metrics from the numbers stored per summary tag; nullopt when none.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);

// P&L values at or beyond this are TWS's "unset" (it sends DBL_MAX).
inline constexpr double UNSET_PNL = 1e300;

// The P&L thread's metrics: balances from the summary, P&L from the update;
// unset P&L values are absent.
AccountMetrics compose_metrics(const tws::Pnl& update,
                               const std::optional<AccountMetrics>& summary);

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractData& details);

// The stock contract of every order and lookup: SMART routing in US dollars.
tws::Contract stock_contract(const std::string& symbol);

}  // namespace quorell::ibkr
