// The help, message-log and chart overlays: the keys that open and close
// them, what they say, the status log's memory and the price history.
#include "overlays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app.hpp"
#include "keys.hpp"
#include "connected_app.hpp"
#include "render.hpp"
#include "screen_memory.hpp"

namespace quorell::tui {
namespace {

using std::chrono::seconds;
using testing::press;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Overlays, KeysOpenThemAndAnyKeyClosesThem) {
  const std::pair<char32_t, bool (*)(const App&)> opens[] = {
      {U'?', [](const App& app) { return app.popup.is<HelpOverlay>(); }},
      {U'm', [](const App& app) { return app.popup.is<MessageLogOverlay>(); }},
      {U'g', [](const App& app) { return app.popup.is<ChartOverlay>(); }}};
  for (const auto& [ch, opened] : opens) {
    App app;
    EXPECT_EQ(normal_key(app, press(ch)), KeyOutcome::Continue);
    EXPECT_TRUE(opened(app));
    // q inside an overlay closes it rather than quitting the program.
    EXPECT_EQ(handle_key(app, press(U'q')), KeyOutcome::Continue);
    EXPECT_FALSE(app.popup.is_open());
  }
}

TEST(Overlays, HelpListsTheHotkeysAndTheGuards) {
  App app;
  app.config.hotkeys = {{"Shift+!", "limit_buy", 2.0, std::nullopt},
                        {"Alt+1", "limit_sell", std::nullopt, -0.05},
                        {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  std::vector<std::string> lines = help_lines(app);
  for (const char* line :
       {"  Shift+!      limit_buy ×2 at the ask", "  Alt+1        limit_sell ×1 at the bid − 0.05",
        "  Shift+X      close_position",
        "  live accounts: refused; paper accounts only (allow_live = false)",
        "  account at connect: the platform's current one", "  ?            this help"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  app.config.hotkeys.clear();
  app.config.account.allow_live = true;
  app.config.account.id = "ACC-7";
  lines = help_lines(app);
  for (const char* line : {"  none configured", "  live accounts: ALLOWED (allow_live = true)",
                           "  account at connect: ACC-7"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
}

TEST(Overlays, TheStatusLogKeepsTheLastHundredChangesNewestFirst) {
  App app;
  const auto t0 = std::chrono::system_clock::now();
  app.status_message = "first";
  note_status(app, t0);
  note_status(app, t0 + seconds(1));  // unchanged: logged once
  app.status_message.clear();
  note_status(app, t0 + seconds(2));  // emptied: nothing logged
  app.status_message = "first";
  note_status(app, t0 + seconds(3));  // the same text again after a change
  ASSERT_EQ(app.memory.status_log.size(), 2u);
  const std::vector<std::string> lines = message_log_lines(app);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(8), "  first");
  EXPECT_EQ(lines[0].size(), 15u);  // "HH:MM:SS  first"

  for (int i = 0; i < 150; ++i) {
    app.status_message = "message " + std::to_string(i);
    note_status(app, t0 + seconds(10 + i));
  }
  ASSERT_EQ(app.memory.status_log.size(), STATUS_LOG_SIZE);
  EXPECT_EQ(app.memory.status_log.front().text, "message 50");
  EXPECT_EQ(message_log_lines(app).front().substr(10), "message 149");

  App empty;
  EXPECT_EQ(message_log_lines(empty), std::vector<std::string>{"no messages yet"});
}

TEST(Overlays, PricesFollowTheActiveSymbolWithinTheWindow) {
  App app;
  const auto t0 = std::chrono::system_clock::now();
  auto quote = [&](std::optional<double> bid, std::optional<double> ask,
                   std::optional<double> last) {
    app.state.quotes["AAPL"] = testing::quote("AAPL", bid, ask, last);
  };
  note_price(app, t0);  // no active symbol: nothing
  EXPECT_TRUE(price_series(app).empty());
  app.active_symbol = "AAPL";
  quote(10.0, 10.2, std::nullopt);
  note_price(app, t0);  // the middle of bid and ask without a last price
  quote(10.0, 10.2, 10.5);
  note_price(app, t0 + seconds(1));
  note_price(app, t0 + seconds(2));  // unchanged: not repeated
  quote(10.0, 10.2, 10.4);
  note_price(app, t0 + PRICE_WINDOW + seconds(1));  // the first point has aged out
  EXPECT_EQ(price_series(app), (std::vector<double>{10.5, 10.4}));
  app.active_symbol = "MSFT";
  note_price(app, t0 + PRICE_WINDOW + seconds(2));  // another symbol starts afresh
  EXPECT_TRUE(price_series(app).empty());
}

TEST(Overlays, RealisedPnlAddsUpInTimeOrder) {
  App app;
  auto order = [](std::string id, std::string side, double qty, double price, std::string time) {
    Order o;
    OrderLeg leg;
    leg.position_effect = side == "BUY" ? "OPENING" : "CLOSING";
    o.legs = std::vector<OrderLeg>{leg};
    o.order_id = id;
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.quantity = qty;
    o.filled_quantity = qty;
    o.average_price = price;
    o.status = "FILLED";
    o.transaction_time = std::move(time);
    return o;
  };
  app.session_orders.upsert(order("1", "BUY", 10, 100, "2026-03-02T14:00:00"));
  app.session_orders.upsert(order("2", "SELL", 5, 110, "2026-03-02T14:01:00"));
  app.session_orders.upsert(order("3", "SELL", 5, 90, "2026-03-02T14:02:00"));
  EXPECT_EQ(app.session_orders.realised_pnl_series(), (std::vector<double>{50, 0}));
}

TEST(Overlays, UnrealisedPnlFromLiveQuotes) {
  App app;
  app.handle = std::make_shared<testing::FakeBroker>();
  auto position = [](std::string symbol, double qty, std::optional<double> basis) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = qty;
    p.cost_basis = basis;
    return p;
  };
  app.state.positions = {position("AAPL", 10, 150.0), position("MSFT", -5, 400.0),
                         position("FLAT", 0, 1.0), position("XYZ", 3, 20.0),
                         position("NOBASIS", 2, std::nullopt)};
  app.state.quotes["AAPL"] = testing::quote("AAPL", 151.0, 151.2, 152.5);         // last
  app.state.quotes["MSFT"] = testing::quote("MSFT", 398.0, 399.0, std::nullopt);  // mid
  app.state.quotes["NOBASIS"] = testing::quote("NOBASIS", 1.0, 1.0, 1.0);
  const auto now = std::chrono::steady_clock::now();
  for (const char* symbol : {"AAPL", "MSFT", "NOBASIS"})
    app.quote_arrivals.quote_arrived(symbol, now);
  const OpenPnlSummary got = unrealised_pnl(app);
  ASSERT_EQ(got.positions.size(), 4u);  // the flat position is not open
  EXPECT_EQ(got.positions[0].symbol, "AAPL");
  EXPECT_DOUBLE_EQ(got.positions[0].pnl.value_or(0), 25.0);  // (152.5 − 150) × 10
  EXPECT_DOUBLE_EQ(got.positions[1].pnl.value_or(0), 7.5);   // (398.5 − 400) × −5
  EXPECT_FALSE(got.positions[2].pnl.has_value());            // XYZ: no quote
  EXPECT_FALSE(got.positions[3].pnl.has_value());            // no cost basis
  EXPECT_DOUBLE_EQ(got.total, 32.5);
  EXPECT_EQ(got.valued, 2u);

  // The broker streams one symbol at a time: once MSFT is no longer
  // subscribed, its stored quote is frozen and values nothing, until MSFT is
  // subscribed again and a new quote arrives.
  app.quote_arrivals.subscribed_only({"AAPL"}, now);
  const OpenPnlSummary frozen = unrealised_pnl(app);
  EXPECT_FALSE(frozen.positions[1].pnl.has_value());
  EXPECT_DOUBLE_EQ(frozen.total, 25.0);
  EXPECT_EQ(frozen.valued, 1u);
  app.quote_arrivals.subscribed_only({"MSFT"}, now + seconds(1));
  EXPECT_FALSE(unrealised_pnl(app).positions[1].pnl.has_value()) << "no quote since resubscribing";
  app.quote_arrivals.quote_arrived("MSFT", now + seconds(2));
  EXPECT_DOUBLE_EQ(unrealised_pnl(app).positions[1].pnl.value_or(0), 7.5);

  // A price of zero or below is no price, and a quote the broker flags as
  // delayed is not live.
  for (const double last : {0.0, -1.0}) {
    app.state.quotes["MSFT"] = testing::quote("MSFT", 398.0, 399.0, last);
    EXPECT_FALSE(unrealised_pnl(app).positions[1].pnl.has_value()) << last;
  }
  app.state.quotes["MSFT"] = PriceQuote{"MSFT", 398.0, 399.0, std::nullopt, std::nullopt, true};
  EXPECT_FALSE(unrealised_pnl(app).positions[1].pnl.has_value()) << "delayed";
  app.state.quotes["MSFT"] = PriceQuote{"MSFT", 398.0, 399.0, std::nullopt, std::nullopt, false};
  EXPECT_DOUBLE_EQ(unrealised_pnl(app).positions[1].pnl.value_or(0), 7.5);
}

// While the link is not live every stored quote is frozen, and after the
// link is back only a quote that arrived since it went down values anything.
TEST(Overlays, UnrealisedPnlNeedsTheLinkLive) {
  // A connected session holding AAPL with a quote from a second ago.
  const auto connected = []() {
    App app;
    app.handle = std::make_shared<testing::FakeBroker>();
    Position aapl;
    aapl.symbol = "AAPL";
    aapl.quantity = 10;
    aapl.cost_basis = 150.0;
    app.state.positions = {aapl};
    app.state.quotes["AAPL"] = testing::quote("AAPL", 151.0, 151.2, 152.5);
    app.quote_arrivals.quote_arrived("AAPL", std::chrono::steady_clock::now() - seconds(1));
    return app;
  };
  const auto pnl = [](const App& app) { return unrealised_pnl(app).positions.at(0).pnl; };

  using event::LinkStatus;
  for (const LinkStatus down :
       {LinkStatus::Stale, LinkStatus::Reconnecting, LinkStatus::Disconnected}) {
    SCOPED_TRACE(link_status_text(down));
    App app = connected();
    ASSERT_EQ(pnl(app), std::optional<double>(25.0));
    event::Link link;
    link.status = down;
    admit(app, link);
    EXPECT_FALSE(pnl(app).has_value()) << "the link is not live";
    admit(app, event::Link{});
    EXPECT_FALSE(pnl(app).has_value()) << "the quote is from before the outage";
    admit(app, event::Quote{testing::quote("AAPL", 151.0, 151.2, 153.0)});
    EXPECT_EQ(pnl(app), std::optional<double>(30.0));
  }

  // No broker at all: nothing is live.
  App app = connected();
  app.handle.reset();
  EXPECT_FALSE(pnl(app).has_value());
}

}  // namespace
}  // namespace quorell::tui
