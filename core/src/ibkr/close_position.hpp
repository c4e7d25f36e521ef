// Closing an IBKR position on its own contract, and the check that keeps a
// stock order from landing on a future or option of the same symbol.
//
// A close takes the position's contract id (the handle's position ids are
// "{account}-{conId}"), reads the position again from TWS, asks for the
// contract's details (tick, type, exchange) and a fresh quote on that very
// contract, and sends the whole position on the opposite side as a limit at
// the touch (the bid for a sell, the ask for a buy): marketable, yet never
// worse than the quote. The quote passes the same gate and the order the
// same guards as any other order of the program.
//
// Thread rules: called on whatever thread calls the handle; it blocks that
// thread for the TWS round trips (each bounded).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"
#include "order_guards.hpp"
#include "trade_side.hpp"
#include "tws/messages.hpp"

namespace quorell::ibkr {

class IbkrHandle;

// How long the close waits for the contract's quote.
inline constexpr std::chrono::seconds CLOSE_QUOTE_WAIT{3};

// The contract id inside a position id "{account}-{conId}"; nullopt when
// the text carries none.
std::optional<int> con_id_of_position(const std::string& position_id);

// What the close quote read: the touch and whether TWS sent it delayed.
struct CloseQuote {
  std::optional<double> bid;
  std::optional<double> ask;
  bool delayed = false;
};

// The order that closes the position, from data already read.
struct ClosePlan {
  tws::Contract contract;
  trading::Side side = trading::Side::Sell;
  double quantity = 0.0;
  double limit_price = 0.0;
};

// Pure: the plan, or the text that refuses it.
tl::expected<ClosePlan, std::string> plan_close(const std::string& symbol,
                                                const tws::PositionData& row,
                                                const tws::ContractData& details,
                                                const CloseQuote& quote,
                                                const trading::GuardLimits& guards);

// The contract an order is sent on: the details' contract, routed SMART for
// stocks and through its own exchange otherwise.
tws::Contract order_contract(const tws::ContractData& details);

// The whole close: reads, plans and places. Success: "Order {} submitted:
// SELL 100 AAPL @ 189.60".
Result<std::string> close_position_on_contract(IbkrHandle& handle,
                                               const std::string& position_id,
                                               const std::string& symbol);

// For an order that names a contract id (a close of part of a position):
// the contract's details must show the stock of `symbol`; anything else
// (a future, an option, another symbol) is refused with a text saying what
// it is.
Result<void> require_stock_contract(const IbkrHandle& handle, const std::string& instrument_id,
                                    const std::string& symbol);

}  // namespace quorell::ibkr
