// What the screen remembers between turns so that it can be shown later:
// the last status messages with their times (the message log) and the
// active symbol's recent prices (the price chart).
//
// Thread rules: user-interface thread only, like App.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quorell {
struct Position;
}

namespace quorell::tui {

struct App;

struct StatusEntry {
  std::chrono::system_clock::time_point at;
  std::string text;
};

struct PricePoint {
  std::chrono::system_clock::time_point at;
  double price = 0;
};

constexpr std::size_t STATUS_LOG_SIZE = 100;
// How far back the price chart looks.
constexpr std::chrono::minutes PRICE_WINDOW{10};

struct ScreenMemory {
  // Oldest first, at most STATUS_LOG_SIZE.
  std::deque<StatusEntry> status_log;
  // The status text last entered, so an unchanged message is logged once.
  std::string last_status;
  // The prices of `price_symbol`, oldest first, none older than PRICE_WINDOW.
  std::optional<std::string> price_symbol;
  std::deque<PricePoint> prices;
  // When the link last left CONNECTED: a quote that arrived before then is
  // from before the outage and values no P&L once the link is back.
  std::optional<std::chrono::steady_clock::time_point> link_down_at;
};

// Logs app.status_message when it differs from the last one logged (an
// emptied message logs nothing).
void note_status(App& app, std::chrono::system_clock::time_point now);

// Records the active symbol's price (last trade, else the middle of bid and
// ask) when it changed; a new active symbol starts a new series.
void note_price(App& app, std::chrono::system_clock::time_point now);

// The recorded prices, oldest first, as plain values for a chart.
std::vector<double> price_series(const App& app);

// Unrealised P&L of one open position from its live quote: (price − cost
// basis) × quantity, the price being the last trade, else the middle of bid
// and ask (a price of zero or below is none). Absent without a live quote or
// a cost basis. A quote is live while the link is CONNECTED, when it arrived
// since its symbol's latest subscription and after the link last went down,
// and when the broker does not flag it as delayed:
// a symbol the broker no longer streams keeps its last quote, and so does
// every symbol while the link is down; a P&L from such a frozen price would
// look current.
struct OpenPnl {
  std::string symbol;
  std::optional<double> pnl;
};

struct OpenPnlSummary {
  std::vector<OpenPnl> positions;  // open positions in table order
  double total = 0;                // over the positions that have a value
  std::size_t valued = 0;          // how many have one
};

OpenPnlSummary unrealised_pnl(const App& app);

// The same for one position, wherever it is drawn; absent also for a flat one.
std::optional<double> unrealised_pnl(const App& app, const Position& position);

// The name a position is shown by: its symbol, else its position code.
std::string position_symbol(const Position& position);

}  // namespace quorell::tui
