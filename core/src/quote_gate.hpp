// The quote gate: whether a quote may price an order, and the reference
// price it gives. An order priced from a quote (an offset hotkey, a close,
// the order form's pre-filled price) is refused, with a status that names
// the reason, when the link carrying the quote is not live, when no quote
// has arrived since the symbol was (re)subscribed, when the side it uses
// (the ask for a buy, the bid for a sell) is missing, crossed with the
// other side, zero, negative or not finite, when the broker flags the data
// as delayed, or when the quote is older than a configured maximum age.
// Brokers send quotes on change, so age alone refuses nothing by default.
//
// Thread rules: pure functions, any thread; a QuoteArrivals belongs to the
// thread that applies the broker's events (the screen's thread).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "trade_side.hpp"
#include "types.hpp"

namespace quorell::trading {

using SteadyTime = std::chrono::steady_clock::time_point;

struct QuoteGateInput {
  std::string symbol;
  // Whether the link that carries the quote is live now.
  bool link_live = false;
  // The stored quote; nullptr when none is stored.
  const PriceQuote* quote = nullptr;
  // Whether a quote arrived after the symbol's latest subscription.
  bool arrived_since_subscription = false;
  // The broker said the data are delayed.
  bool delayed = false;
  // Time since the quote last arrived, when known.
  std::optional<std::chrono::milliseconds> age;
  // Refuse quotes older than this; absent: age refuses nothing.
  std::optional<std::chrono::milliseconds> max_age;
};

// The side's price, or the reason the quote may not price an order.
tl::expected<double, std::string> gate_quote(const QuoteGateInput& input, Side side);

// When each symbol was last subscribed and when its last quote arrived.
class QuoteArrivals {
 public:
  void subscribed(const std::string& symbol, SteadyTime at);
  // A subscription that replaces the broker's whole set: the symbols listed
  // are subscribed at `at`, every other one no longer is, so its stored
  // quote stops counting until it is subscribed again.
  void subscribed_only(const std::vector<std::string>& symbols, SteadyTime at);
  void quote_arrived(const std::string& symbol, SteadyTime at);
  // The symbol is in the broker's subscribed set now.
  bool subscribed_now(const std::string& symbol) const;
  // A quote arrived after the latest subscription of the symbol (a symbol
  // never subscribed here counts as subscribed at the start).
  bool arrived_since_subscription(const std::string& symbol) const;
  std::optional<std::chrono::milliseconds> age(const std::string& symbol, SteadyTime now) const;
  // When the symbol's last quote arrived, if one did.
  std::optional<SteadyTime> arrived_at(const std::string& symbol) const;
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::optional<SteadyTime> subscribed;
    std::optional<SteadyTime> arrived;
    bool dropped = false;
  };
  std::map<std::string, Entry> entries_;
};

// A quote's age for the quote line: "0.4 s", "12 s", "3 min", "2 h".
std::string age_text(std::chrono::milliseconds age);

}  // namespace quorell::trading
