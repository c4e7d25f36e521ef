// What the screen says about the link to the broker: the header badge with
// its age or countdown, the active quote's age, the gate that refuses
// quote-priced entries while the link is not live, the status texts of link
// changes, and the resync count after a reconnect.
//
// Thread rules: user-interface thread only (it reads and changes App).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <term/style.hpp>

#include "events.hpp"
#include "state.hpp"

namespace quorell::tui {

struct App;

// A quote older than this shows its age on the quote line.
inline constexpr int64_t QUOTE_AGE_SHOWN_MS = 3000;

struct LinkBadge {
  std::string text;
  term::Style style;
};

// " CONNECTED " (green), " STALE 12s " (yellow), " RECONNECTING 2 in 3s "
// (yellow), " DISCONNECTED 5s " (red).
LinkBadge link_badge(const event::Link& link, int64_t now_ms);

// "12 s old" when the symbol's last quote arrived QUOTE_AGE_SHOWN_MS or more
// ago; nullopt for a fresh quote or none.
std::optional<std::string> quote_age(const AppState& state, const std::string& symbol,
                                     int64_t now_ms);

// Why a quote-priced entry is refused now ("Link stale 12 s — entries
// blocked"), or nullopt while the link is CONNECTED.
std::optional<std::string> entries_blocked(const AppState& state, int64_t now_ms);

// Whether the screen shows a clock that moves (a link age or countdown, a
// quote age), so an idle turn must still redraw.
bool link_clock_shown(const App& app, int64_t now_ms);

// How long until the clock alone makes a quote age appear (the active
// symbol's quote turns QUOTE_AGE_SHOWN_MS old), so an idle loop can sleep
// until then rather than look every period; nullopt when no such moment is
// ahead (no session, no quote, or the age shows already).
std::optional<int64_t> ms_until_quote_age_shown(const App& app, int64_t now_ms);

// The loop hands every Link event here before applying it: the status line
// says what happened, and a reconnect's snapshot is compared with the
// orders known when the link went down ("Resynced: 2 orders changed while
// offline"); the time the link leaves CONNECTED is kept, so quotes from
// before the outage value no P&L after it.
void on_link_event(App& app, const event::Link& link);

}  // namespace quorell::tui
