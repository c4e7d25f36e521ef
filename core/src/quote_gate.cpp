// The quote gate and the arrival times behind it (see quote_gate.hpp).
#include "quote_gate.hpp"

#include <fmt/format.h>

#include <cmath>

#include "real_text.hpp"

namespace quorell::trading {

namespace {

// For messages only, never for the price itself: two decimals would show 0.004 as 0.00. Values
// that are not finite go through real_text, which spells them NaN, inf or -inf.
std::string price_text(double value) {
  if (std::isfinite(value)) return fmt::format("{:.2f}", value);
  return real_text(value, RealLayout::Debug);
}

}  // namespace

// The checks run in a fixed order and the first that fails gives the reason, so a dead link is
// reported before a missing or old quote.
tl::expected<double, std::string> gate_quote(const QuoteGateInput& in, Side side) {
  const std::string& s = in.symbol;
  if (!in.link_live) {
    return tl::unexpected(fmt::format("Link not live — {} quote not used", s));
  }
  // Must stay ahead of the dereference below, as the quote pointer may be null.
  if (in.quote == nullptr || !in.arrived_since_subscription) {
    return tl::unexpected(fmt::format("No quote for {} — press r", s));
  }
  const PriceQuote& q = *in.quote;
  const bool buy = side == Side::Buy;
  const char* name = buy ? "ask" : "bid";
  const std::optional<double> used = buy ? q.ask : q.bid;
  if (!used) return tl::unexpected(fmt::format("No {} for {} — order not priced", name, s));
  // NaN needs the isfinite test, because NaN <= 0 is false and would pass the second test.
  if (!std::isfinite(*used) || *used <= 0) {
    return tl::unexpected(fmt::format("{} {} is {} — not a price", s, name, price_text(*used)));
  }
  // Crossed only between two real prices: a zero or missing other side is
  // no price at all and says nothing about the side used.
  const auto real_price = [](const std::optional<double>& p) {
    return p && std::isfinite(*p) && *p > 0;
  };
  // The comparison is strict: bid 10.02 over ask 10.01 is refused, while equal bid and ask still
  // price an order.
  if (real_price(q.bid) && real_price(q.ask) && *q.bid > *q.ask) {
    return tl::unexpected(fmt::format("{} quote crossed (bid {} > ask {}) — order not priced", s,
                                      price_text(*q.bid), price_text(*q.ask)));
  }
  // The broker flags the quote itself; a caller may know it too.
  if (in.delayed || q.delayed.value_or(false))
    return tl::unexpected(fmt::format("{} quote is delayed — order not priced", s));
  // Applies only when both the limit and the age are known; an age exactly at the limit passes.
  if (in.max_age && in.age && *in.age > *in.max_age) {
    return tl::unexpected(fmt::format("{} quote is {} old (max {}) — order not priced", s,
                                      age_text(*in.age), age_text(*in.max_age)));
  }
  return *used;
}

void QuoteArrivals::subscribed(const std::string& symbol, SteadyTime at) {
  // Creates the entry on first use. An earlier arrival time is kept, so age() still answers, but
  // it no longer counts as arrived once `at` is later than it.
  Entry& e = entries_[symbol];
  e.subscribed = at;
  e.dropped = false;
}

void QuoteArrivals::subscribed_only(const std::vector<std::string>& symbols, SteadyTime at) {
  // Every entry is dropped first, then the listed ones are revived by subscribed(). The reverse
  // order would drop the new set too.
  for (auto& [symbol, entry] : entries_) entry.dropped = true;
  for (const auto& symbol : symbols) subscribed(symbol, at);
}

void QuoteArrivals::quote_arrived(const std::string& symbol, SteadyTime at) {
  // Leaves `dropped` as it is, so a late quote for a symbol no longer subscribed updates its age
  // but does not make it usable.
  entries_[symbol].arrived = at;
}

bool QuoteArrivals::subscribed_now(const std::string& symbol) const {
  const auto it = entries_.find(symbol);
  return it != entries_.end() && it->second.subscribed && !it->second.dropped;
}

bool QuoteArrivals::arrived_since_subscription(const std::string& symbol) const {
  const auto it = entries_.find(symbol);
  if (it == entries_.end() || !it->second.arrived || it->second.dropped) return false;
  // A symbol with no recorded subscription needs only an arrival. The >= lets a quote stamped at
  // the same instant as the subscription count.
  return !it->second.subscribed || *it->second.arrived >= *it->second.subscribed;
}

std::optional<std::chrono::milliseconds> QuoteArrivals::age(const std::string& symbol,
                                                            SteadyTime now) const {
  const auto it = entries_.find(symbol);
  if (it == entries_.end() || !it->second.arrived) return std::nullopt;
  // Negative if `now` is earlier than the arrival; age_text shows such an age as 0.0 s.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *it->second.arrived);
}

std::optional<SteadyTime> QuoteArrivals::arrived_at(const std::string& symbol) const {
  const auto it = entries_.find(symbol);
  if (it == entries_.end()) return std::nullopt;
  return it->second.arrived;
}

std::string age_text(std::chrono::milliseconds age) {
  const auto ms = age.count() < 0 ? 0 : age.count();
  // Integer division cuts instead of rounding: 9999 ms reads "9.9 s" and 10000 ms "10 s". Likewise
  // 119999 ms reads "119 s", 120000 ms "2 min", and 7200000 ms "2 h".
  if (ms < 10'000) return fmt::format("{}.{} s", ms / 1000, (ms % 1000) / 100);
  if (ms < 120'000) return fmt::format("{} s", ms / 1000);
  if (ms < 7'200'000) return fmt::format("{} min", ms / 60'000);
  return fmt::format("{} h", ms / 3'600'000);
}

}  // namespace quorell::trading
