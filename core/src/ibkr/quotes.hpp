// Streaming quotes for IBKR: one market-data line per active symbol, each
// read by its own thread that turns TWS ticks into Quote events carrying only
// what changed. A line ends when the symbol is no longer wanted (its thread
// then cancels the request), when the stop flag is set or when the
// connection closes. Threads: started from subscribe_quotes on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "events.hpp"
#include "tws/messages.hpp"

namespace quorell::ibkr {

class IbkrHandle;

struct QuoteLine {
  explicit QuoteLine(std::string s) : symbol(std::move(s)) {}
  const std::string symbol;
  std::atomic<bool> wanted{true};
};

// The part of a quote one tick carries (a price, a withdrawn side, whether
// the data is delayed), or nullopt for ticks that carry none of these (and
// for a "no value" last).
std::optional<PriceQuote> quote_from_tick(const std::string& symbol, const tws::Incoming& tick);

// Starts the line's thread. Fails only when no thread can be created.
Result<void> start_quote_line(std::shared_ptr<IbkrHandle> handle, std::shared_ptr<QuoteLine> line);

}  // namespace quorell::ibkr
