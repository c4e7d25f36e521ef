// The link's face on screen: the header badge for each status, the quote's
// age, the entry gate's refusal, and the status texts and resync count the
// loop derives from Link events.
#include "link_view.hpp"

#include <gtest/gtest.h>

#include "app.hpp"
#include "keys.hpp"
#include "connected_app.hpp"

namespace quorell::tui {
namespace {

// A fixed clock reading in milliseconds: link_badge, entries_blocked and quote_age take the time
// as an argument, so ages can be checked to the second without waiting.
constexpr int64_t NOW = 1'700'000'000'000;

// The defaults suit statuses that carry neither a reason nor a retry; attempt and next matter only
// to the Reconnecting cases. Both since and next are absolute times in milliseconds, not
// durations.
event::Link link(event::LinkStatus status, int64_t since, std::string reason = {}, int attempt = 0,
                 int64_t next = 0) {
  event::Link l;
  l.status = status;
  l.since_ms = since;
  l.reason = std::move(reason);
  l.attempt = attempt;
  l.next_attempt_ms = next;
  return l;
}

TEST(LinkBadge, SaysTheStatusWithItsAgeOrCountdownInItsColour) {
  using S = event::LinkStatus;
  struct Case {
    event::Link link;
    std::string text;
    term::Color bg;
  };
  // Ages round down and countdowns round up: 12'400 ms since the change reads 12s, while 2'100 ms
  // until the next attempt reads 3s. An attempt whose time has already passed, here by 10 ms,
  // reads "now" instead of a zero or negative count. Connected shows no age at all, although its
  // status is a minute old.
  const Case cases[] = {
      {link(S::Connected, NOW - 60'000), " CONNECTED ", term::Color::Green},
      {link(S::Stale, NOW - 12'400), " STALE 12s ", term::Color::Yellow},
      {link(S::Reconnecting, NOW - 5'000, "x", 2, NOW + 2'100), " RECONNECTING 2 in 3s ",
       term::Color::Yellow},
      {link(S::Reconnecting, NOW - 5'000, "x", 3, NOW - 10), " RECONNECTING 3 now ",
       term::Color::Yellow},
      {link(S::Disconnected, NOW - 5'000), " DISCONNECTED 5s ", term::Color::Red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto badge = link_badge(c.link, NOW);
    EXPECT_EQ(badge.text, c.text);
    EXPECT_EQ(badge.style.bg, c.bg);
  }
}

TEST(EntryGate, RefusesQuotePricedEntriesUnlessTheLinkIsConnected) {
  AppState s;
  using S = event::LinkStatus;
  // An empty optional means that entries may go ahead. In the other three states the returned text
  // is the refusal itself, with the age taken from since_ms: NOW - 12'000 gives 12 s.
  s.link = link(S::Connected, NOW - 1000);
  EXPECT_EQ(entries_blocked(s, NOW), std::nullopt);
  s.link = link(S::Stale, NOW - 12'000);
  EXPECT_EQ(entries_blocked(s, NOW), "Link stale 12 s \u2014 entries blocked");
  s.link = link(S::Reconnecting, NOW - 3'000);
  EXPECT_EQ(entries_blocked(s, NOW), "Link reconnecting 3 s \u2014 entries blocked");
  s.link = link(S::Disconnected, NOW - 1'000);
  EXPECT_EQ(entries_blocked(s, NOW), "Link down 1 s \u2014 entries blocked");
}

TEST(QuoteAge, ShownOnlyOnceTheQuoteIsAFewSecondsOld) {
  AppState s;
  // One millisecond short of three seconds is still too fresh to show. TSLA has no stored arrival
  // time and gives the same empty answer, so a caller can't tell a fresh quote from a missing one
  // by this result.
  s.quote_received_ms["AAPL"] = NOW - 2'999;
  s.quote_received_ms["MSFT"] = NOW - 12'000;
  EXPECT_EQ(quote_age(s, "AAPL", NOW), std::nullopt);
  EXPECT_EQ(quote_age(s, "MSFT", NOW), "12 s old");
  EXPECT_EQ(quote_age(s, "TSLA", NOW), std::nullopt);
}

Order order(const std::string& id, const std::string& status, double filled) {
  Order o;
  o.order_id = id;
  o.order_chain_id = id;
  o.status = status;
  o.filled_quantity = filled;
  return o;
}

TEST(LinkEvents, StatusTextsAndTheResyncCountAfterAReconnect) {
  App app;
  using S = event::LinkStatus;
  Account a1;
  a1.id = "A1";
  app.state.apply(event::Accounts{{a1}, a1});
  // The orders as known before the outage, against which the later snapshot is counted.
  app.session_orders.upsert(order("1", "WORKING", 0));
  app.session_orders.upsert(order("2", "WORKING", 0));
  app.session_orders.upsert(order("3", "FILLED", 5));

  // The handler runs before the state takes the event, so during on_link_event the state still
  // holds the previous link. Swapping the two calls would hide from the handler which status the
  // link is coming from.
  auto step = [&](const event::Link& l) {
    on_link_event(app, l);
    app.state.apply(l);
  };
  step(link(S::Stale, NOW, "the platform does not answer"));
  EXPECT_EQ(app.status_message, "Link stale: the platform does not answer");
  step(link(S::Reconnecting, NOW, "push channel: IO error: End of file", 1, NOW + 1000));
  EXPECT_EQ(app.status_message, "Link down: push channel: IO error: End of file \u2014 reconnecting");
  // While offline, order 1 filled and order 4 was placed elsewhere; the
  // snapshot arrives before CONNECTED.
  app.state.apply(event::Orders{"A1", {order("1", "FILLED", 10), order("2", "WORKING", 0),
                                       order("3", "FILLED", 5), order("4", "WORKING", 0)}});
  // The count is 2: order 1 went from WORKING to FILLED and order 4 is new. Orders 2 and 3 come
  // back as they were and don't count.
  step(link(S::Connected, NOW));
  EXPECT_EQ(app.status_message, "Resynced: 2 orders changed while offline");
  EXPECT_FALSE(app.offline_orders.has_value());

  // A second outage with no order snapshot in between: nothing differs, so the text is the plain
  // one without a count. It also shows that the first outage's count does not carry over.
  step(link(S::Stale, NOW, "TWS 1100: lost"));
  step(link(S::Connected, NOW));
  EXPECT_EQ(app.status_message, "Link restored");
}

TEST(EntryGate, QuotePricedHotkeysWaitForALiveLinkThatComesThroughTheInbox) {
  using S = event::LinkStatus;
  struct Case {
    const char* name;
    HotkeyAction action;
    std::string placed;
  };
  const Case cases[] = {
      {"offset buy", HotkeyAction::LimitBuy, "place_order AAPL BUY 1 LIMIT"},
      {"close half", HotkeyAction::CloseHalf, "place_order AAPL SELL 5 LIMIT"},
  };
  // Each case builds its own App and broker, so calls recorded for one hotkey can't satisfy the
  // check of the next. The position of 10 shares is what makes "close half" a sale of 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    auto handle = std::make_shared<testing::FakeBroker>();
    app.handle = handle;
    // The broker's calls are read straight after run_hotkey returns, so the command must have run
    // by then.
    app.run_commands_inline = true;
    Account a1;
    a1.id = "A1";
    admit(app, event::Accounts{{a1}, a1});
    Position held;
    held.symbol = "AAPL";
    held.quantity = 10;
    admit(app, event::Positions{"A1", {held}});
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 10.0;
    q.ask = 10.1;
    admit(app, event::Quote{q});
    app.active_symbol = "AAPL";
    Hotkey key;
    key.action = c.action;

    // The real clock is used here because run_hotkey takes no time argument. The age in the
    // refusal may therefore vary, and the checks below match only the text before and after the
    // number.
    admit(app, link(S::Stale, epoch_now_ms(), "TWS 1100: lost"));
    run_hotkey(app, key);
    EXPECT_TRUE(handle->calls().empty()) << handle->calls().front();
    EXPECT_EQ(app.status_message.rfind("Link stale ", 0), 0u) << app.status_message;
    EXPECT_NE(app.status_message.find(" s \u2014 entries blocked"), std::string::npos)
        << app.status_message;

    admit(app, link(S::Connected, epoch_now_ms()));
    run_hotkey(app, key);
    // ASSERT rather than EXPECT, because the next line reads front(), which is undefined on an
    // empty list.
    ASSERT_EQ(handle->calls().size(), 1u);
    EXPECT_EQ(handle->calls().front().rfind(c.placed, 0), 0u) << handle->calls().front();
  }
}

}  // namespace
}  // namespace quorell::tui
