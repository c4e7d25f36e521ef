// The link's face on screen (see link_view.hpp).
#include "link_view.hpp"

#include <fmt/format.h>

#include <chrono>

#include "app.hpp"

namespace quorell::tui {

namespace {

using term::Color;
using term::Style;

// Whole seconds, cut down: 1999 ms gives 1. An unset start (zero or less) or one not before now
// gives 0, so no negative age is shown.
int64_t age_seconds(int64_t since_ms, int64_t now_ms) {
  return since_ms > 0 && now_ms > since_ms ? (now_ms - since_ms) / 1000 : 0;
}

// What identifies an order's state for the resync comparison.
std::string order_signature(const Order& o) {
  // A missing number becomes "-", which keeps it distinct from a real 0.
  auto num = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; };
  // Only these four values count as a change; for example "OPEN|0|10|-" turning into
  // "OPEN|5|5|1.25" after a partial fill.
  return fmt::format("{}|{}|{}|{}", o.status.value_or(""), num(o.filled_quantity),
                     num(o.remaining_quantity), num(o.average_price));
}

// The result refers into the order, so it must not outlive it. The resync looks it up among the
// keys session_orders hands out, so both must name an order the same way.
const std::optional<std::string>& order_key(const Order& o) {
  return o.order_chain_id ? o.order_chain_id : o.order_id;
}

}  // namespace

LinkBadge link_badge(const event::Link& link, int64_t now_ms) {
  const int64_t age = age_seconds(link.since_ms, now_ms);
  switch (link.status) {
    case event::LinkStatus::Connected:
      return {" CONNECTED ", Style{Color::Black, Color::Green, true}};
    case event::LinkStatus::Stale:
      return {fmt::format(" STALE {}s ", age), Style{Color::Black, Color::Yellow, true}};
    case event::LinkStatus::Reconnecting: {
      // Rounded up: 2001 ms left reads "in 3s" and 1 ms reads "in 1s", so "now" appears only once
      // the attempt time is reached.
      const int64_t left =
          link.next_attempt_ms > now_ms ? (link.next_attempt_ms - now_ms + 999) / 1000 : 0;
      const std::string when = left > 0 ? fmt::format("in {}s", left) : "now";
      return {fmt::format(" RECONNECTING {} {} ", link.attempt, when),
              Style{Color::Black, Color::Yellow, true}};
    }
    case event::LinkStatus::Disconnected:
      return {fmt::format(" DISCONNECTED {}s ", age), Style{Color::White, Color::Red, true}};
  }
  return {" DISCONNECTED ", Style{Color::White, Color::Red, true}};
}

std::optional<std::string> quote_age(const AppState& state, const std::string& symbol,
                                     int64_t now_ms) {
  auto it = state.quote_received_ms.find(symbol);
  if (it == state.quote_received_ms.end()) return std::nullopt;
  // Negative if the clock was set back; the quote then passes as fresh.
  const int64_t age = now_ms - it->second;
  if (age < QUOTE_AGE_SHOWN_MS) return std::nullopt;
  return fmt::format("{} s old", age / 1000);
}

// Goes by the link status alone: an old quote on a connected link blocks nothing here.
std::optional<std::string> entries_blocked(const AppState& state, int64_t now_ms) {
  const event::Link& link = state.link;
  const char* word = nullptr;
  switch (link.status) {
    case event::LinkStatus::Connected:
      return std::nullopt;
    case event::LinkStatus::Stale:
      word = "stale";
      break;
    case event::LinkStatus::Reconnecting:
      word = "reconnecting";
      break;
    case event::LinkStatus::Disconnected:
      word = "down";
      break;
  }
  return fmt::format("Link {} {} s \u2014 entries blocked", word,
                     age_seconds(link.since_ms, now_ms));
}

// Without a session nothing ticks, whatever the link status says.
bool link_clock_shown(const App& app, int64_t now_ms) {
  if (!app.handle) return false;
  if (app.state.link.status != event::LinkStatus::Connected) return true;
  return app.active_symbol && quote_age(app.state, *app.active_symbol, now_ms).has_value();
}

std::optional<int64_t> ms_until_quote_age_shown(const App& app, int64_t now_ms) {
  if (!app.handle || !app.active_symbol) return std::nullopt;
  auto it = app.state.quote_received_ms.find(*app.active_symbol);
  if (it == app.state.quote_received_ms.end()) return std::nullopt;
  // A quote received at 10000 with now at 11200 leaves 1800 ms. At exactly 0 quote_age already
  // shows the age, so link_clock_shown takes over the waking.
  const int64_t left = it->second + QUOTE_AGE_SHOWN_MS - now_ms;
  if (left <= 0) return std::nullopt;
  return left;
}

void on_link_event(App& app, const event::Link& link) {
  using event::LinkStatus;
  // Still the old status, since the new one is not stored here. Were the event applied first,
  // link_down_at would never be set and "Link restored" never shown.
  const LinkStatus before = app.state.link.status;
  // Every quote held now is from before the outage (see unrealised_pnl).
  if (before == LinkStatus::Connected && link.status != LinkStatus::Connected)
    app.memory.link_down_at = std::chrono::steady_clock::now();
  switch (link.status) {
    case LinkStatus::Stale:
      app.status_message = fmt::format("Link stale: {}", link.reason);
      break;
    case LinkStatus::Reconnecting:
      // Only the first attempt of an outage records the orders; later attempts keep that record,
      // so the count covers the whole outage.
      if (!app.offline_orders) {
        // What the screen knew when the link went down: the reconnect's
        // snapshot is compared with it.
        std::map<std::string, std::string> known;
        app.session_orders.for_each([&known](const std::string& key, const Order& order) {
          known[key] = order_signature(order);
        });
        app.offline_orders = std::move(known);
      }
      app.status_message = fmt::format("Link down: {} \u2014 reconnecting", link.reason);
      break;
    case LinkStatus::Disconnected:
      app.status_message = fmt::format("Link down: {}", link.reason);
      break;
    case LinkStatus::Connected:
      // Tests that a record exists, not that it holds orders: after an outage begun with none,
      // every order with a key counts as changed.
      if (app.offline_orders) {
        // The snapshot's orders were applied just before this event.
        std::size_t changed = 0;
        for (const Order& order : app.state.orders) {
          const auto& key = order_key(order);
          if (!key || key->empty()) continue;
          auto known = app.offline_orders->find(*key);
          // New orders and altered ones count; an order that is no longer in the list does not.
          if (known == app.offline_orders->end() || known->second != order_signature(order)) {
            ++changed;
          }
        }
        // Ends the outage, so the next one records afresh and a repeated Connected event reports
        // no second resync.
        app.offline_orders.reset();
        app.status_message = fmt::format("Resynced: {} order{} changed while offline", changed,
                                         changed == 1 ? "" : "s");
      } else if (before != LinkStatus::Connected) {
        // Reached when the link recovers without a recorded outage, such as from Stale straight to
        // Connected.
        app.status_message = "Link restored";
      }
      break;
  }
}

}  // namespace quorell::tui
