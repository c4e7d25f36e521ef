// AppState::apply: where snapshots go, what a change of account resets, and
// how quotes, instruments and short locates are merged.
#include "state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "records.hpp"

namespace quorell {
namespace {

using testing::account;
using testing::order;

// A position key is made only if an instrument id is given. A position whose key exists but has no
// instrument id cannot be built this way, and the symbol test sets that one up by hand.
Position position(const std::string& uid, std::optional<std::string> instrument_id = {},
                  std::optional<std::string> symbol = {}) {
  Position p;
  p.uid = uid;
  p.symbol = std::move(symbol);
  if (instrument_id) p.position_key = PositionKey{std::move(instrument_id), std::nullopt};
  return p;
}

// The description serves to tell apart instruments that share a symbol or have none.
Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                      std::optional<std::string> description = {}) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  i.description = std::move(description);
  return i;
}

// Sets just the equity and leaves the other metrics absent; tests recognise a record by this one
// number.
AccountMetrics metrics_with_equity(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// Reduces orders to their ids in list order, so one comparison checks content, count and order
// together. An order without an id shows as "-" and is not skipped.
std::vector<std::string> order_ids(const std::vector<Order>& orders) {
  std::vector<std::string> ids;
  for (const auto& o : orders) ids.push_back(o.order_id.value_or("-"));
  return ids;
}

std::vector<std::string> position_uids(const std::vector<Position>& positions) {
  std::vector<std::string> uids;
  for (const auto& p : positions) uids.push_back(p.uid.value_or("-"));
  return uids;
}

// Accounts A and B known; `current` as given.
AppState state_with_current(std::optional<std::string> current) {
  // Sends an Accounts event and does not set the members directly, so the state is one that
  // `apply` itself produces. With nullopt both accounts are listed but none is current.
  AppState s;
  s.apply(event::Accounts{{account("A"), account("B")},
                          current ? std::optional(account(*current)) : std::nullopt});
  return s;
}

// Orders and positions follow the same rule, so every case sends both. Snapshots for the current
// account replace the lists, those for another account are dropped, and those that come before an
// account is current are kept under their account id.
TEST(AppStateSnapshots, GoToTheCurrentAccountAreParkedOrDropped) {
  enum class Outcome { Replaced, Parked, Dropped };
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string event_account;
    Outcome outcome;
  };
  // An empty account id means whatever is shown at present, so it replaces the lists even when no
  // account is current. Ids compare exactly: "a" is not "A", and its snapshot is dropped.
  const Case cases[] = {
      {"same account", "A", "A", Outcome::Replaced},
      {"empty id means the current account", "A", "", Outcome::Replaced},
      {"other account", "A", "B", Outcome::Dropped},
      {"account ids match exactly", "A", "a", Outcome::Dropped},
      {"no current account yet", std::nullopt, "A", Outcome::Parked},
      {"no current account, empty id", std::nullopt, "", Outcome::Replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s = state_with_current(c.current);
    // Old entries are planted directly so that the outcomes can be told apart: they vanish when
    // replaced and survive when the snapshot is parked or dropped.
    s.orders = {order("old")};
    s.positions = {position("old")};
    s.apply(event::Orders{c.event_account, {order("1"), order("2")}});
    s.apply(event::Positions{c.event_account, {position("p1")}});
    switch (c.outcome) {
      case Outcome::Replaced:
        EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(position_uids(s.positions), std::vector<std::string>{"p1"});
        EXPECT_TRUE(s.pending_orders.empty());
        EXPECT_TRUE(s.pending_positions.empty());
        break;
      case Outcome::Parked:
        EXPECT_EQ(order_ids(s.orders), std::vector<std::string>{"old"});
        EXPECT_EQ(position_uids(s.positions), std::vector<std::string>{"old"});
        // Checked before the lookup below, because `operator[]` on a map would quietly create an
        // empty entry for an id that is not there.
        ASSERT_EQ(s.pending_orders.count(c.event_account), 1u);
        EXPECT_EQ(order_ids(s.pending_orders[c.event_account]),
                  (std::vector<std::string>{"1", "2"}));
        ASSERT_EQ(s.pending_positions.count(c.event_account), 1u);
        EXPECT_EQ(position_uids(s.pending_positions[c.event_account]),
                  std::vector<std::string>{"p1"});
        break;
      case Outcome::Dropped:
        EXPECT_EQ(order_ids(s.orders), std::vector<std::string>{"old"});
        EXPECT_EQ(position_uids(s.positions), std::vector<std::string>{"old"});
        // The lists look the same as for a parked snapshot; only the empty pending maps show that
        // this one was really discarded.
        EXPECT_TRUE(s.pending_orders.empty());
        EXPECT_TRUE(s.pending_positions.empty());
        break;
    }
  }
}

// Plays a start-up in which data arrives before the current account is known, then makes A current
// and finally switches to B.
TEST(AppStateSnapshots, ParkedSnapshotsAreReplayedForTheNewCurrentAccountOnly) {
  AppState s;
  s.apply(event::Instruments{{instrument("77", "AAPL"), instrument("88", "MSFT")}});
  // A later snapshot for the same account takes the place of the parked one, so "stale" must not
  // turn up among the replayed orders.
  s.apply(event::Orders{"A", {order("stale")}});
  s.apply(event::Orders{"A", {order("1"), order("2"), order("3")}});
  s.apply(event::Orders{"B", {order("b1")}});
  s.apply(event::Positions{"A", {position("p1", "88"), position("p2", "99")}});
  s.apply(event::Positions{"B", {position("pb")}});
  // Three order snapshots were sent but only two accounts are parked, since the second one for A
  // replaced the first.
  ASSERT_EQ(s.pending_orders.size(), 2u);

  // Making A current moves its parked lists into view and empties both pending maps, B's entries
  // included.
  s.apply(event::Accounts{{account("A"), account("B")}, account("A")});
  EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(position_uids(s.positions), (std::vector<std::string>{"p1", "p2"}));
  // Symbols are filled from the instruments known at replay time.
  EXPECT_EQ(s.positions[0].symbol, "MSFT");
  // Instrument id 99 matches nothing that is known, so the symbol stays absent and the position is
  // still shown.
  EXPECT_EQ(s.positions[1].symbol, std::nullopt);
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.pending_positions.empty());

  // B's parked snapshots were discarded, not kept for a later switch.
  s.apply(event::AccountSwitched{"B"});
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.positions.empty());
}

// An Accounts event ends the waiting even if it names no current account: what was parked before
// it is discarded, not kept for a later event. Snapshots that arrive after such an event are
// parked again, as the "no current account yet" case above shows.
TEST(AppStateSnapshots, AccountsWithoutCurrentDiscardsEverythingParked) {
  AppState s;
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::Positions{"A", {position("p1")}});
  s.apply(event::Accounts{{account("A")}, std::nullopt});
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.pending_positions.empty());
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.positions.empty());
  EXPECT_FALSE(s.current_account.has_value());
  EXPECT_EQ(s.accounts.size(), 1u);
}

// A position's own symbol is kept. Otherwise the instrument list is searched by id, and the first
// match decides, even when that instrument has no symbol to give.
TEST(AppStateSnapshots, MissingPositionSymbolsComeFromTheFirstMatchingInstrument) {
  AppState s = state_with_current("A");
  // The first instrument has a symbol but no id. It is there for the `keyless` position: two
  // absent optionals compare equal, so a lookup that did not check for an id first would give that
  // position the symbol NOID. Two entries share id 2 to show that the earlier one wins.
  s.instruments = {instrument(std::nullopt, "NOID"), instrument("1", std::nullopt),
                   instrument("2", "FIRST"), instrument("2", "SECOND"), instrument("3", "THIRD")};
  Position keyless = position("keyless");
  // The key exists and has a position code but no instrument id, unlike "no-key", which has no key
  // at all.
  keyless.position_key = PositionKey{std::nullopt, "code"};
  s.apply(event::Positions{"A",
                           {position("has-symbol", "2", "OWN"), position("no-key"), keyless,
                            position("first-wins", "2"), position("symbol-less-instrument", "1"),
                            position("unknown", "404"), position("third", "3")}});
  struct Expect {
    const char* uid;
    std::optional<std::string> symbol;
  };
  const Expect expected[] = {
      {"has-symbol", "OWN"},
      {"no-key", std::nullopt},
      {"keyless", std::nullopt},
      {"first-wins", "FIRST"},
      {"symbol-less-instrument", std::nullopt},
      {"unknown", std::nullopt},
      {"third", "THIRD"},
  };
  ASSERT_EQ(s.positions.size(), std::size(expected));
  // Compares by index, so filling in the symbols must not reorder or drop positions.
  for (std::size_t i = 0; i < s.positions.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(s.positions[i].uid, expected[i].uid);
    EXPECT_EQ(s.positions[i].symbol, expected[i].symbol);
  }
}

// Follows the view through four Accounts events: the same account again, a change to B with cached
// metrics, a change to C without any, and no current account at all.
TEST(AppStateAccounts, ANewCurrentAccountResetsItsViewAndTakesCachedMetrics) {
  AppState s = state_with_current("A");
  // B is not current yet, so these metrics are only cached; they are what the change to B shows
  // later.
  s.apply(event::AccountMetrics{"B", metrics_with_equity(2000)});
  s.apply(event::AccountMetrics{"A", metrics_with_equity(1000)});
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::Positions{"A", {position("p1")}});
  s.apply(event::Quote{testing::quote("AAPL", 1.0, 2.0, std::nullopt)});
  s.apply(event::ShortLocateUpdate{ShortLocateRequest{"r1", "AAPL", "", "", {}, 100, {}}});

  // Same current account again: nothing of its view is lost.
  s.apply(event::Accounts{{account("A"), account("B"), account("C")}, account("A")});
  EXPECT_EQ(s.metrics->equity, 1000.0);
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.accounts.size(), 3u);

  s.apply(event::Accounts{{account("B")}, account("B")});
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_EQ(s.metrics->equity, 2000.0);
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.positions.empty());
  // The account data is reset on this path but the short locates stay. An AccountSwitched event
  // differs: it clears the short locates too.
  EXPECT_EQ(s.current_account_id(), "B");
  // Not tied to the account: kept.
  EXPECT_EQ(s.quotes.size(), 1u);
  EXPECT_EQ(s.short_locates.size(), 1u);

  s.apply(event::Accounts{{account("C")}, account("C")});
  // Nothing is cached for C, so the metrics become empty; B's figures must not stay on view under
  // C.
  EXPECT_FALSE(s.metrics.has_value());

  s.apply(event::Accounts{{}, std::nullopt});
  EXPECT_FALSE(s.metrics.has_value());
  EXPECT_EQ(s.current_account_id(), std::nullopt);
  EXPECT_TRUE(s.accounts.empty());
}

// The switch must not wait for new metrics when some are cached, as B's 2000 is here. Orders and
// positions start empty until B's own snapshots arrive, and the short locates of the old account
// are cleared.
TEST(AppStateAccounts, SwitchToAnotherAccountShowsItsCachedMetricsAtOnce) {
  AppState s = state_with_current("A");
  s.apply(event::AccountMetrics{"B", metrics_with_equity(2000)});
  // Cached only: B is not current.
  EXPECT_FALSE(s.metrics.has_value());
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::Positions{"A", {position("p1")}});
  s.apply(event::ShortLocateUpdate{ShortLocateRequest{"r1", "AAPL", "", "", {}, 100, {}}});

  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.current_account_id(), "B");
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_EQ(s.metrics->equity, 2000.0);
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.positions.empty());
  EXPECT_TRUE(s.short_locates.empty());
}

// Switching to the account that is already current leaves the lists alone but still takes the
// metrics from the cache again, whatever the cache holds.
TEST(AppStateAccounts, SwitchToTheCurrentAccountKeepsItsViewButReloadsMetrics) {
  AppState s = state_with_current("A");
  // An empty account id reaches the current account's metrics without
  // entering the cache.
  s.apply(event::AccountMetrics{"", metrics_with_equity(5)});
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_TRUE(s.metrics_by_account.empty());
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::Positions{"A", {position("p1")}});
  s.apply(event::ShortLocateUpdate{ShortLocateRequest{"r1", "AAPL", "", "", {}, 100, {}}});

  s.apply(event::AccountSwitched{"A"});
  // The metrics came in under an empty id and so were never cached for A. Reloading from the cache
  // finds nothing, and the figure 5 disappears.
  EXPECT_FALSE(s.metrics.has_value());
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.short_locates.size(), 1u);

  s.apply(event::AccountMetrics{"A", metrics_with_equity(7)});
  // Clears the shown metrics so that the 7 checked below can only have come from the cache.
  s.metrics.reset();
  s.apply(event::AccountSwitched{"A"});
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_EQ(s.metrics->equity, 7.0);
}

// Z has cached metrics but is not in the account list. The list decides whether a switch is
// possible, so the view of A, its metrics included, stays as it was.
TEST(AppStateAccounts, SwitchToAnUnknownAccountChangesNothing) {
  AppState s = state_with_current("A");
  s.apply(event::AccountMetrics{"A", metrics_with_equity(1)});
  s.apply(event::AccountMetrics{"Z", metrics_with_equity(9)});
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::AccountSwitched{"Z"});
  EXPECT_EQ(s.current_account_id(), "A");
  EXPECT_EQ(s.metrics->equity, 1.0);
  EXPECT_EQ(s.orders.size(), 1u);
}

// The event carries just an id, so the details of the new current account have to be taken from
// the list. The paper-money flag and the currency show that the whole record was copied.
TEST(AppStateAccounts, SwitchCopiesTheListedAccountRecord) {
  Account b = account("B");
  b.paper_money = true;
  b.currency = "USD";
  AppState s;
  s.apply(event::Accounts{{account("A"), b}, account("A")});
  s.apply(event::AccountSwitched{"B"});
  ASSERT_TRUE(s.current_account.has_value());
  EXPECT_EQ(s.current_account->paper_money, true);
  EXPECT_EQ(s.current_account->currency, "USD");
}

// Unlike quotes, metrics are not merged field by field: a newer record takes the place of the
// older one, so no figure is left over from an earlier state. This holds for the shown record and
// for the cached one.
TEST(AppStateMetrics, EachAccountKeepsItsLatestRecordWhole) {
  AppState s = state_with_current("A");
  AccountMetrics first;
  first.equity = 1;
  first.open_pl = 2;
  s.apply(event::AccountMetrics{"A", first});
  AccountMetrics second;
  second.equity = 3;
  s.apply(event::AccountMetrics{"A", second});
  // Replaced whole: open_pl of the first record does not survive.
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_EQ(s.metrics->equity, 3.0);
  EXPECT_EQ(s.metrics->open_pl, std::nullopt);
  EXPECT_EQ(s.metrics_by_account.at("A").open_pl, std::nullopt);
  s.apply(event::AccountMetrics{"B", metrics_with_equity(4)});
  // Metrics for B go to the cache and leave those shown for A at 3.
  EXPECT_EQ(s.metrics->equity, 3.0);
  EXPECT_EQ(s.metrics_by_account.at("B").equity, 4.0);
}

// An absent part of an update means "no change". Bid 187.1 comes from the first update, last
// 187.15 from the second, and the fourth raises the ask from 187.2 to 187.3 and the time from 100
// to 101.
TEST(AppStateQuotes, PartsMergeOneByOne) {
  AppState s;
  s.apply(event::Quote{PriceQuote{"AAPL", 187.1, 187.2, std::nullopt, 100}});
  s.apply(event::Quote{testing::quote("AAPL", std::nullopt, std::nullopt, 187.15)});
  // Even an update that carries nothing but a symbol creates an entry, with all its parts absent.
  s.apply(event::Quote{testing::quote("MSFT", std::nullopt, std::nullopt, std::nullopt)});
  s.apply(event::Quote{PriceQuote{"AAPL", std::nullopt, 187.3, std::nullopt, 101}});
  ASSERT_EQ(s.quotes.size(), 2u);
  const PriceQuote& aapl = s.quotes.at("AAPL");
  EXPECT_EQ(aapl.symbol, "AAPL");
  EXPECT_EQ(aapl.bid, 187.1);
  EXPECT_EQ(aapl.ask, 187.3);
  EXPECT_EQ(aapl.last, 187.15);
  EXPECT_EQ(aapl.time, 101);
  const PriceQuote& msft = s.quotes.at("MSFT");
  EXPECT_EQ(msft.symbol, "MSFT");
  EXPECT_FALSE(msft.bid || msft.ask || msft.last || msft.time);
}

// A side the broker withdraws is cleared, not kept; the delayed flag
// follows the last update that says.
TEST(AppStateQuotes, WithdrawnSidesClearAndDelayedFollows) {
  AppState s;
  PriceQuote first{"AAPL", 187.1, 187.2, 187.15, 100};
  first.delayed = true;
  s.apply(event::Quote{first});
  PriceQuote gone{"AAPL", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // An absent bid alone would leave the old one in place, so the clearing needs this flag. The
  // ask, absent but not flagged, keeps its 187.2.
  gone.bid_withdrawn = true;
  s.apply(event::Quote{gone});
  const PriceQuote& aapl = s.quotes.at("AAPL");
  EXPECT_EQ(aapl.bid, std::nullopt);
  EXPECT_EQ(aapl.ask, 187.2);
  EXPECT_EQ(aapl.delayed, true);  // this update did not say
  PriceQuote live{"AAPL", 187.3, std::nullopt, std::nullopt, std::nullopt};
  live.delayed = false;
  s.apply(event::Quote{live});
  // A withdrawal does not last: the next update with a bid sets it again.
  EXPECT_EQ(s.quotes.at("AAPL").bid, 187.3);
  EXPECT_EQ(s.quotes.at("AAPL").delayed, false);
  PriceQuote ask_gone{"AAPL", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ask_gone.ask_withdrawn = true;
  s.apply(event::Quote{ask_gone});
  EXPECT_EQ(s.quotes.at("AAPL").ask, std::nullopt);
  EXPECT_EQ(s.quotes.at("AAPL").bid, 187.3);
}

// An instrument with a known symbol takes over the existing entry's place, so AAPL stays first
// with its new id 4, and MSFT, absent from the second event, is kept. New symbols go to the end.
TEST(AppStateInstruments, OnePerSymbolReplacedInPlace) {
  AppState s;
  s.apply(event::Instruments{{instrument("1", "AAPL", "first"), instrument("2", "MSFT"),
                              instrument("3", std::nullopt, "no symbol 1")}});
  // Instruments without a symbol count as sharing one: id 5 replaces id 3, and id 6 then replaces
  // id 5 within the same event, leaving one such entry in the third place.
  s.apply(event::Instruments{
      {instrument("4", "AAPL", "second"), instrument("5", std::nullopt, "no symbol 2"),
       instrument("6", std::nullopt, "no symbol 3"), instrument("7", "TSLA")}});
  struct Expect {
    const char* id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
  };
  const Expect expected[] = {
      {"4", "AAPL", "second"},
      {"2", "MSFT", std::nullopt},
      {"6", std::nullopt, "no symbol 3"},
      {"7", "TSLA", std::nullopt},
  };
  ASSERT_EQ(s.instruments.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(s.instruments[i].id, expected[i].id);
    EXPECT_EQ(s.instruments[i].symbol, expected[i].symbol);
    EXPECT_EQ(s.instruments[i].description, expected[i].description);
  }
}

// Two ways of updating side by side: the list of destinations is replaced as a whole, while a
// request is replaced by id and others are left alone.
TEST(AppStateShortLocates, UpdatesReplaceByIdAndListsAreReplacedWhole) {
  AppState s;
  s.apply(event::ShortLocateDestinations{{"LOC1", "LOC2"}});
  s.apply(event::ShortLocateDestinations{{"LOC3"}});
  EXPECT_EQ(s.short_locate_destinations, std::vector<std::string>{"LOC3"});

  s.apply(event::ShortLocateUpdate{
      ShortLocateRequest{"r1", "AAPL", "LOC3", "t", {}, 100, ShortLocateStatus::Pending}});
  s.apply(event::ShortLocateUpdate{
      ShortLocateRequest{"r2", "MSFT", "LOC3", "t", {}, 50, ShortLocateStatus::Pending}});
  // The same id again, now with a quote. It replaces the pending r1 in its place, so r1 stays
  // ahead of r2 although it was updated last.
  s.apply(event::ShortLocateUpdate{ShortLocateRequest{
      "r1", "AAPL", "LOC3", "t", ShortLocateQuote{"2024-01-01T00:00:00Z", 80, 0.01, 0.8}, 100,
      ShortLocateStatus::Quoted}});
  ASSERT_EQ(s.short_locates.size(), 2u);
  EXPECT_EQ(s.short_locates[0].id, "r1");
  EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
  ASSERT_TRUE(s.short_locates[0].quote.has_value());
  EXPECT_EQ(s.short_locates[0].quote->available_quantity, 80);
  EXPECT_EQ(s.short_locates[1].id, "r2");
}

// The later event wins outright and nothing is merged: A and B lose their routes once the event
// for C arrives, and k1 and k2 go when k3 comes. An update therefore has to carry the complete
// set.
TEST(AppStateSettings, RoutesAndSettingsAreReplacedWhole) {
  AppState s;
  s.apply(event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}, {"B", {{"STOCK", "R2"}}}}});
  s.apply(event::DefaultRoutes{{{"C", {{"STOCK", "R3"}}}}});
  EXPECT_EQ(s.default_routes.size(), 1u);
  EXPECT_EQ(s.default_routes.at("C").at("STOCK"), "R3");
  s.apply(event::UserSettings{{{"k1", "v1"}, {"k2", "v2"}}});
  s.apply(event::UserSettings{{{"k3", "v3"}}});
  EXPECT_EQ(s.user_settings, (std::map<std::string, std::string>{{"k3", "v3"}}));
}

// The key looked for is `DEFAULT_ORDER_ROUTE_`, the current account's id, one blank and `STOCK`.
// Only its presence counts, so an empty value still gives true. Without a current account there is
// no id to build the key from, and the answer is false.
TEST(AppStateQueries, HasUserRouteNeedsTheCurrentAccountsStockKey) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::map<std::string, std::string> settings;
    bool expected;
  };
  const Case cases[] = {
      {"key present", "ACC1", {{"DEFAULT_ORDER_ROUTE_ACC1 STOCK", ""}}, true},
      {"no current account", std::nullopt, {{"DEFAULT_ORDER_ROUTE_ACC1 STOCK", "R"}}, false},
      {"other account's key", "ACC1", {{"DEFAULT_ORDER_ROUTE_ACC2 STOCK", "R"}}, false},
      {"other class", "ACC1", {{"DEFAULT_ORDER_ROUTE_ACC1 OPTION", "R"}}, false},
      {"no blank", "ACC1", {{"DEFAULT_ORDER_ROUTE_ACC1STOCK", "R"}}, false},
      {"no settings", "ACC1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    // Set directly, without an Accounts event, since the query needs no account list.
    if (c.current) s.current_account = account(*c.current);
    s.apply(event::UserSettings{c.settings});
    EXPECT_EQ(s.has_user_route(), c.expected);
  }
}

// With no current account every id tried here is accepted. Snapshots for a named account are
// nevertheless parked in that state, so this query alone cannot decide where they go. Once an
// account is set, case and trailing blanks count, and only the empty id still passes as well.
TEST(AppStateQueries, IsCurrentAccount) {
  AppState none;
  EXPECT_TRUE(none.is_current_account("anything"));
  EXPECT_TRUE(none.is_current_account(""));
  EXPECT_EQ(none.current_account_id(), std::nullopt);
  AppState s = state_with_current("ACC1");
  EXPECT_EQ(s.current_account_id(), "ACC1");
  EXPECT_TRUE(s.is_current_account("ACC1"));
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_FALSE(s.is_current_account("acc1"));
  EXPECT_FALSE(s.is_current_account("ACC1 "));
}

// The heartbeat must not be taken as a sign of a connection: the status text stays "Disconnected"
// after it.
TEST(AppStateQueries, HeartbeatChangesNothingAndNewStateIsEmpty) {
  AppState s = AppState::new_state();
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.connected);
  s.apply(event::Heartbeat{});
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.current_account.has_value());
  EXPECT_TRUE(s.accounts.empty() && s.orders.empty() && s.quotes.empty());
}

TEST(AppStateDiagnostics, NothingIsWrittenWhenDebuggingIsOff) {
  // Output is expected when debugging is on, so the test is skipped then. The check comes before
  // the capture starts, so that skipping does not leave stderr redirected.
  if (debug_enabled()) GTEST_SKIP() << "QUORELL_DEBUG is set for this run";
  ::testing::internal::CaptureStderr();
  AppState s;
  // Parks a snapshot, and the Accounts event below replays it, so the silent run covers those
  // paths as well as metrics, a quote and a switch.
  s.apply(event::Orders{"A", {order("1")}});
  s.apply(event::Accounts{{account("A")}, account("A")});
  s.apply(event::AccountMetrics{"A", metrics_with_equity(1)});
  s.apply(event::Quote{PriceQuote{"AAPL", 1.0, {}, {}, {}}});
  s.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quorell
