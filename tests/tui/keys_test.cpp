// Normal-mode keys and hotkeys against a recording broker handle: which key
// presses reach the broker, with which arguments, and what the status line
// says afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connected_app.hpp"

namespace quorell::tui {
namespace {

using testing::ConnectedApp;
using testing::position;
using testing::press;
using testing::put_quote;
using testing::quote;
using Calls = std::vector<std::string>;

// Each row pairs a binding text with the spec parse_hotkey must return, and std::nullopt stands
// for text that names no usable key. The comparison covers the key and the whole modifier set, so
// a lost or added modifier fails the row as much as a wrong key does.
TEST(HotkeyTextTest, ParsesModifiersAndTheKey) {
  struct Case {
    const char* text;
    std::optional<HotkeySpec> spec;
  };
  // Expected spec for a character key. The character is kept as written, so Ctrl+X expects a
  // capital X and is a different spec from Ctrl+x. Both helpers return an optional, which lets
  // their results stand in the same column as std::nullopt.
  const auto chr = [](char32_t c, term::Modifiers m) {
    return std::optional<HotkeySpec>(HotkeySpec{term::KeyCode::character(c), m});
  };
  const auto named = [](term::Key k, term::Modifiers m) {
    return std::optional<HotkeySpec>(HotkeySpec{term::KeyCode(k), m});
  };
  // Key names are matched by case just as modifier names are: Up parses after Shift+, while up
  // gives nothing. An unknown modifier is dropped and the key survives, but an unknown key such as
  // F5, or no key after the plus, rejects the whole text.
  const Case cases[] = {
      {"Shift+!", chr('!', term::SHIFT)},
      {"Alt+1", chr('1', term::ALT)},
      {"Ctrl+X", chr('X', term::CONTROL)},
      {"Ctrl+Alt+Shift+z", chr('z', term::CONTROL | term::ALT | term::SHIFT)},
      {"Hyper+a", chr('a', term::NONE)},  // unknown modifier names are ignored
      {"shift+a", chr('a', term::NONE)},  // modifier names are case-sensitive
      {"Space", chr(' ', term::NONE)},
      {"Alt+Space", chr(' ', term::ALT)},
      {"Enter", named(term::Key::Enter, term::NONE)},
      {"Shift+Up", named(term::Key::Up, term::SHIFT)},
      {"Backspace", named(term::Key::Backspace, term::NONE)},
      {"Shift+Right", named(term::Key::Right, term::SHIFT)},
      {"F5", std::nullopt},
      {"é", std::nullopt},
      {"", std::nullopt},
      {"Shift+", std::nullopt},
      {"up", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hotkey(c.text), c.spec);
  }
}

// Bindings the matching cases below use, in file order.
std::vector<HotkeyBinding> matching_bindings() {
  // The fields are key text, action, quantity and price offset. Order matters, because Alt+1
  // appears twice and the earlier entry must win. The limit orders carry different quantities (2,
  // 1, 9, 3, 4), so a recorded order tells which binding fired; keep them distinct when adding
  // entries.
  return {
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"#", "limit_sell", 1.0, std::nullopt},
      {"Ctrl+x", "close_position", std::nullopt, std::nullopt},
      {"Ctrl+X", "close_half", std::nullopt, std::nullopt},
      {"F5", "limit_buy", 9.0, std::nullopt},
      {"Alt+1", "limit_sell", 3.0, std::nullopt},
      {"Alt+1", "limit_buy", 4.0, std::nullopt},
      {"Space", "close_position", std::nullopt, std::nullopt},
  };
}

TEST(HotkeyMatchTest, PressesFireTheFirstMatchingBinding) {
  struct Case {
    const char* name;
    term::KeyEvent key;
    Calls calls;
  };
  // The expected orders follow from the state set up in the loop: a position of 10 and a quote of
  // 10.00 bid, 10.05 ask. A limit_buy is priced at the ask, a limit_sell at the bid, and
  // close_half sells 5 of the 10. An empty list means the press sent nothing to the broker.
  const Case cases[] = {
      {"Shift+@ fires on @ without Shift", press('@'), {"place_order AAPL BUY 2 LIMIT 10.05 DAY"}},
      {"Shift+@ fires on @ with Shift",
       press('@', term::SHIFT),
       {"place_order AAPL BUY 2 LIMIT 10.05 DAY"}},
      {"a binding without Shift fires without it",
       press('#'),
       {"place_order AAPL SELL 1 LIMIT 10 DAY"}},
      {"a binding without Shift does not fire when Shift is reported", press('#', term::SHIFT), {}},
      {"Ctrl+x never fires, nor acts as x", press('x', term::CONTROL), {}},
      {"Ctrl+X fires on Ctrl with X",
       press('X', term::CONTROL),
       {"place_order AAPL SELL 5 LIMIT 10 DAY"}},
      {"Ctrl+X does not fire on X alone", press('X'), {}},
      {"F5 is unparsable and never fires", press(term::Key::F), {}},
      {"two bindings on one key: the first acts",
       press('1', term::ALT),
       {"place_order AAPL SELL 3 LIMIT 10 DAY"}},
      {"extra modifiers do not fire", press('1', term::ALT | term::CONTROL), {}},
      {"Space binding", press(' '), {"close_position 'P1' AAPL"}},
      {"no binding at all", press('z'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each row keeps recorded calls, repeat tracking and held closes from leaking
    // into the next press.
    ConnectedApp t(matching_bindings());
    t.app.state.positions = {position("AAPL", 10.0, "P1")};
    put_quote(t.app, quote("AAPL", 10.00, 10.05, std::nullopt));
    t.app.active_symbol = "AAPL";
    // A press that fires a binding and a press that matches none both return Continue, so the
    // outcome alone cannot tell them apart. The recorded calls do.
    EXPECT_EQ(normal_key(t.app, c.key), KeyOutcome::Continue);
    EXPECT_EQ(t.handle->calls(), c.calls);
  }
}

TEST(HotkeyMatchTest, HotkeysNeedAConnection) {
  ConnectedApp t(matching_bindings());
  // This drops only the app's own pointer. The test's handle still exists, so its call list can be
  // read afterwards.
  t.app.handle.reset();
  t.app.active_symbol = "AAPL";
  normal_key(t.app, press('@'));
  EXPECT_TRUE(t.handle->calls().empty());
  // No quote was stored, so a connected press would have complained about the missing quote. The
  // empty status shows that the hotkey is dropped before any pricing, and without the "Not
  // connected" line that built-in keys such as r give.
  EXPECT_EQ(t.app.status_message, "");
}

// The middle fields are the state before the press and the last two are what must follow from it.
// An absent quote means that none is stored for the symbol, which is a different case from a
// stored quote that lacks a bid or an ask.
struct ActionCase {
  const char* name;
  HotkeyBinding binding;
  std::vector<Position> positions;
  std::optional<PriceQuote> quote;
  std::optional<std::string> active;
  Calls calls;
  std::string status;
};

// A limit_sell starts from the bid and a limit_buy from the ask, and the last trade does not stand
// in for a missing side. When an action refuses, the call list stays empty and the status gives
// the reason, so both are checked in every row.
TEST(HotkeyActionTest, ActionsSendTheRightOrdersAndSayWhatHappened) {
  const std::optional<double> none;
  // An offset is added to the starting side with its sign: 10.00 - 0.05 = 9.95 for the sell, 10.00
  // + 0.02 = 10.02 for the buy. A buy at 10.005 goes down to 10.00. Halves drop the fraction, so 7
  // gives 3 and 101 gives 50. One share would give 0 and is raised to 1, but the result is capped
  // at the position, so 0.4 stays 0.4. The broker call shows a price as 10 where the status shows
  // 10.00.
  const ActionCase cases[] = {
      {"limit_sell with a negative offset from the bid",
       {"!", "limit_sell", 1.0, -0.05},
       {},
       quote("X", 10.00, 10.10, 10.20),
       "X",
       {"place_order X SELL 1 LIMIT 9.95 DAY"},
       "Sell X ×1 @ 9.95 → order 42 accepted"},
      {"limit_sell without a bid is not priced from the last trade",
       {"!", "limit_sell", 1.0, -0.05},
       {},
       quote("X", none, 10.20, 10.10),
       "X",
       {},
       "No bid for X — order not priced"},
      {"limit_buy from the ask, quantity 1 when absent",
       {"!", "limit_buy", none, 0.02},
       {},
       quote("X", 9.90, 10.00, none),
       "X",
       {"place_order X BUY 1 LIMIT 10.02 DAY"},
       "Buy X ×1 @ 10.02 → order 42 accepted"},
      {"a fractional quantity is sent and shown as it is",
       {"!", "limit_buy", 2.5, none},
       {},
       quote("X", none, 10.00, none),
       "X",
       {"place_order X BUY 2.5 LIMIT 10 DAY"},
       "Buy X ×2.5 @ 10.00 → order 42 accepted"},
      {"a crossed quote prices nothing",
       {"!", "limit_buy", 1.0, none},
       {},
       quote("X", 10.10, 10.00, none),
       "X",
       {},
       "X quote crossed (bid 10.10 > ask 10.00) — order not priced"},
      {"an offset off the tick is rounded in the buyer's favour",
       {"!", "limit_buy", 1.0, 0.005},
       {},
       quote("X", 9.90, 10.00, none),
       "X",
       {"place_order X BUY 1 LIMIT 10 DAY"},
       "Buy X ×1 @ 10.00 → order 42 accepted"},
      {"limit_buy with no ask",
       {"!", "limit_buy", 1.0, none},
       {},
       quote("X", 9.90, none, none),
       "X",
       {},
       "No ask for X — order not priced"},
      {"limit_buy without any quote",
       {"!", "limit_buy", 1.0, none},
       {},
       std::nullopt,
       "X",
       {},
       "No quote for X — press r"},
      {"no active symbol",
       {"!", "limit_buy", 1.0, none},
       {},
       quote("X", 1.0, 1.0, 1.0),
       std::nullopt,
       {},
       "No active symbol — navigate to a position or order first"},
      {"close_half of a short position buys half, in whole shares",
       {"!", "close_half", none, none},
       {position("X", -7.0)},
       quote("X", 10.00, 10.05, none),
       "X",
       {"place_order X BUY 3 LIMIT 10.05 DAY"},
       "Close ½ X ×3 @ 10.05 → order 42 accepted"},
      {"close_half of one share sells one",
       {"!", "close_half", none, none},
       {position("X", 1.0)},
       quote("X", 10.00, 10.05, none),
       "X",
       {"place_order X SELL 1 LIMIT 10 DAY"},
       "Close ½ X ×1 @ 10.00 → order 42 accepted"},
      {"close_half of 0.4 shares closes the 0.4, never opening a short",
       {"!", "close_half", none, none},
       {position("X", 0.4)},
       quote("X", 10.00, 10.05, none),
       "X",
       {"place_order X SELL 0.4 LIMIT 10 DAY"},
       "Close ½ X ×0.4 @ 10.00 → order 42 accepted"},
      {"close_half of 101 shares sells 50",
       {"!", "close_half", none, none},
       {position("X", 101.0)},
       quote("X", 10.00, 10.05, none),
       "X",
       {"place_order X SELL 50 LIMIT 10 DAY"},
       "Close ½ X ×50 @ 10.00 → order 42 accepted"},
      {"close_half ignores the binding's offset and quantity",
       {"!", "close_half", 50.0, 1.0},
       {position("X", 3.0)},
       quote("X", 10.00, 10.05, none),
       "X",
       {"place_order X SELL 1 LIMIT 10 DAY"},
       "Close ½ X ×1 @ 10.00 → order 42 accepted"},
      {"close_half without a position",
       {"!", "close_half", none, none},
       {position("Y", 3.0)},
       quote("X", 10.00, 10.05, none),
       "X",
       {},
       "No open position in X"},
      {"close_position by uid",
       {"!", "close_position", none, none},
       {position("Y", 1.0, "U0"), position("X", 5.0, "U1")},
       std::nullopt,
       "X",
       {"close_position 'U1' X"},
       "Closing X"},
      {"close_position matches the symbol exactly",
       {"!", "close_position", none, none},
       {position("x", 5.0, "U1")},
       std::nullopt,
       "X",
       {},
       "No open position in X"},
      {"an unknown action is never compiled, so its key does nothing",
       {"!", "limit_short", none, none},
       {},
       quote("X", 1.0, 1.0, 1.0),
       "X",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t({c.binding});
    t.app.state.positions = c.positions;
    // The quote is stored only when the row has one. Storing an empty quote instead would lead to
    // the "No ask" message, and the "No quote" branch would go untested.
    if (c.quote) put_quote(t.app, *c.quote);
    t.app.active_symbol = c.active;
    normal_key(t.app, press('!'));
    EXPECT_EQ(t.handle->calls(), c.calls);
    EXPECT_EQ(t.app.status_message, c.status);
  }
}

// The prefix comes from the action and the rest from the error itself, so the user can tell which
// request failed. All four actions must get as far as the broker here, which is why each row has
// both a position and a quote with two sides.
TEST(HotkeyActionTest, BrokerErrorsAreShownWithTheActionsWords) {
  struct Case {
    const char* action;
    std::string status;
  };
  const Case cases[] = {
      {"limit_buy", "Buy error: HTTP error: 503 Service Unavailable"},
      {"limit_sell", "Sell error: HTTP error: 503 Service Unavailable"},
      {"close_half", "Close ½ error: HTTP error: 503 Service Unavailable"},
      {"close_position", "Close error: HTTP error: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ConnectedApp t({{"!", c.action, 1.0, std::nullopt}});
    // Both answers fail because the actions use different broker calls: close_position goes
    // through the close call, and the other three place an order.
    t.handle->place_answer = fail(Error::http("503 Service Unavailable"));
    t.handle->close_answer = fail(Error::http("503 Service Unavailable"));
    t.app.state.positions = {position("X", 4.0, "U1")};
    put_quote(t.app, quote("X", 10.0, 10.1, std::nullopt));
    t.app.active_symbol = "X";
    normal_key(t.app, press('!'));
    EXPECT_EQ(t.app.status_message, c.status);
  }
}

// The unknown state arrives as a successful answer whose text says so. It must therefore be shown
// after the order's own words and not behind an "error" prefix, since the order may be live and a
// user who reads "error" might send it again.
TEST(HotkeyActionTest, AnOrderOfUnknownFateIsShownAsSuchNotAsAnError) {
  const std::string unknown = "Empty reply from server; order state unknown";
  struct Case {
    const char* action;
    std::string status;
  };
  // close_half halves the position of 4 to 2 and sells at the bid of 10.00. close_position has no
  // price or quantity to show, so its line uses a colon in place of the arrow.
  const Case cases[] = {
      {"limit_buy", "Buy X \u00d71 @ 10.10 \u2192 " + unknown},
      {"close_half", "Close \u00bd X \u00d72 @ 10.00 \u2192 " + unknown},
      {"close_position", "Close X: " + unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ConnectedApp t({{"!", c.action, 1.0, std::nullopt}});
    // A plain string is the success side of the answer, unlike the fail(...) values used for
    // broker errors.
    t.handle->place_answer = unknown;
    t.handle->close_answer = unknown;
    t.app.state.positions = {position("X", 4.0, "U1")};
    put_quote(t.app, quote("X", 10.0, 10.1, std::nullopt));
    t.app.active_symbol = "X";
    normal_key(t.app, press('!'));
    EXPECT_EQ(t.app.status_message, c.status);
  }
}

// The push channel may resolve an order of unknown fate before its answer
// reaches the screen; the late "state unknown" must not hide the truth.
// Any other line that came meanwhile gives way to the answer.
TEST(HotkeyActionTest, AnUnknownAnswerLeavesTheResolutionThatCameFirst) {
  const std::string unknown = "Empty reply from server; order state unknown";
  const std::string found = "Buy X \u00d71 @ 10.10: found: working";
  const std::string missed = "Close X: did not reach the platform";
  struct Case {
    const char* action;
    std::string meanwhile;
    std::string status;
  };
  // In the first three rows the line that came meanwhile is a resolution and must survive. The
  // close_half row holds a resolution worded for a buy, and it is kept all the same, so the
  // expectation does not depend on the text naming the same action. In the last two rows the line
  // is unrelated news and the answer replaces it.
  const Case cases[] = {
      {"limit_buy", found, found},
      {"close_half", found, found},
      {"close_position", missed, missed},
      {"limit_buy", "Cancelling 700003", "Buy X \u00d71 @ 10.10 \u2192 " + unknown},
      {"close_position", "Order 3 cancelled", "Close X: " + unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " / " + c.meanwhile);
    ConnectedApp t({{"!", c.action, 1.0, std::nullopt}});
    t.handle->place_answer = unknown;
    t.handle->close_answer = unknown;
    // The notice is admitted from inside the broker call, so it reaches the status line before the
    // answer does. The hook has to be set before the key press. It captures by reference, which
    // holds because the app and the row both outlive the press.
    t.handle->while_sending = [&t, &c] { admit(t.app, event::Notice{c.meanwhile}); };
    t.app.state.positions = {position("X", 4.0, "U1")};
    put_quote(t.app, quote("X", 10.0, 10.1, std::nullopt));
    t.app.active_symbol = "X";
    normal_key(t.app, press('!'));
    EXPECT_EQ(t.app.status_message, c.status);
  }
}

// A key that needs the broker explains itself when there is no connection, while a press with a
// modifier or another letter case is not that key and leaves the status empty. Esc needs no broker
// and still opens its popup.
TEST(KeyMapTest, KeysWithoutAConnection) {
  struct Case {
    const char* name;
    term::KeyEvent key;
    std::string status;
    bool editor_open;
  };
  const Case cases[] = {
      {"a", press('a'), "Not connected", false},
      {"r", press('r'), "Not connected", false},
      {"d", press('d'), "Not connected", false},
      {"x on positions", press('x'), "Not connected", false},
      {"b", press('b'), "Not connected — press c to connect", false},
      {"s with Ctrl is not s", press('s', term::CONTROL), "", false},
      {"b with Alt is not b", press('b', term::ALT), "", false},
      {"B is not b", press('B'), "", false},
      {"Esc opens the configuration editor", press(term::Key::Esc), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.handle.reset();
    EXPECT_EQ(normal_key(t.app, c.key), KeyOutcome::Continue);
    EXPECT_EQ(t.app.status_message, c.status);
    // Both checks are needed: the first catches any popup that opens unexpectedly, the second a
    // popup of the wrong kind.
    EXPECT_EQ(t.app.popup.is_open(), c.editor_open);
    EXPECT_EQ(t.app.popup.is<ConfigEditor>(), c.editor_open);
  }
}

TEST(KeyMapTest, QuitAndConnectionKeys) {
  ConnectedApp t;
  // Quit is only reported to the caller. The app stays connected and usable, which is why the same
  // object can go on to test c and d below.
  EXPECT_EQ(normal_key(t.app, press('q', term::CONTROL)), KeyOutcome::Quit);
  // Ctrl+C quits too, connected or not, and never connects.
  EXPECT_EQ(normal_key(t.app, press('c', term::CONTROL)), KeyOutcome::Quit);
  EXPECT_EQ(t.app.status_message, "");
  ConnectedApp offline;
  offline.app.handle.reset();
  EXPECT_EQ(normal_key(offline.app, press('c', term::CONTROL)), KeyOutcome::Quit);
  // Ctrl+C must not be taken for a plain c, which would start connecting in an app without a
  // handle.
  EXPECT_FALSE(offline.app.connecting);
  normal_key(t.app, press('c'));
  EXPECT_EQ(t.app.status_message, "Already connected — press d to disconnect");
  normal_key(t.app, press('d'));
  EXPECT_EQ(t.app.status_message, "Disconnected");
  EXPECT_EQ(t.handle->calls(), Calls{"disconnect"});
  // Disconnecting releases the app's handle as well as telling the broker. The keys tested above
  // treat an empty handle as not connected.
  EXPECT_EQ(t.app.handle, nullptr);
}

TEST(KeyMapTest, SelectionMovesAndWraps) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::optional<std::size_t> before;
    term::KeyEvent key;
    std::optional<std::size_t> after;
  };
  // Down from nothing acts as if row 0 were selected, so three rows give row 1, and a single row
  // wraps back to 0. From row 2 of 3, Down gives (2 + 1) mod 3 = 0. With no rows the selection
  // stays empty, so no index into an empty table appears.
  const Case cases[] = {
      {"Down with nothing selected selects the second row", 3, std::nullopt, press(term::Key::Down),
       1},
      {"Down with one row selects it", 1, std::nullopt, press('j'), 0},
      {"Down wraps from the last row", 3, 2, press('j'), 0},
      {"Up with nothing selected selects the last", 3, std::nullopt, press(term::Key::Up), 2},
      {"Up from the first row wraps to the last", 3, 0, press('k'), 2},
      {"Up moves one row", 3, 2, press('k'), 1},
      {"no rows: nothing happens", 0, std::nullopt, press(term::Key::Down), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    for (std::size_t i = 0; i < c.rows; ++i) {
      // Each position gets its own symbol, S0, S1 and so on, because selection goes by row key and
      // equal keys could not be told apart.
      t.app.state.positions.push_back(position("S" + std::to_string(i), 1.0));
    }
    // The index is set on the table directly, without going through the key-based selection. The
    // key press has to adopt it first and then move from there.
    t.app.positions_table.selected = c.before;
    normal_key(t.app, c.key);
    EXPECT_EQ(t.app.positions_table.selected, c.after);
  }
}

// One table has a row and the other is empty, so the two Tab presses cover both outcomes. The
// order has only an order id and no chain id, and that is enough for it to become a row.
TEST(KeyMapTest, TabSwitchesFocusAndSelectsTheFirstRowOfAFilledTable) {
  ConnectedApp t;
  Order o;
  o.order_id = "O1";
  t.app.session_orders.upsert(o);
  normal_key(t.app, press(term::Key::Tab));
  EXPECT_EQ(t.app.focus, Focus::OrdersTable);
  EXPECT_EQ(t.app.orders_table.selected, std::optional<std::size_t>(0));
  normal_key(t.app, press(term::Key::Tab));
  EXPECT_EQ(t.app.focus, Focus::PositionsTable);
  EXPECT_EQ(t.app.positions_table.selected, std::nullopt);  // no positions to select
}

TEST(KeyMapTest, AccountKeyPreselectsTheCurrentAccount) {
  ConnectedApp t;
  normal_key(t.app, press('a'));
  EXPECT_EQ(t.app.status_message, "No accounts available");
  EXPECT_FALSE(t.app.popup.is_open());
  Account a1;
  a1.id = "A1";
  Account a2;
  a2.id = "A2";
  t.app.state.accounts = {a1, a2};
  t.app.state.current_account = a2;
  normal_key(t.app, press('a'));
  // This check must stop the test on failure, because the next line dereferences the pointer that
  // as returns.
  ASSERT_TRUE(t.app.popup.is<AccountSwitcher>());
  EXPECT_EQ(t.app.popup.as<AccountSwitcher>()->selected, 1u);
  // This goes through handle_key so that Esc reaches the open popup and closes it. In normal mode
  // the same key would open the configuration editor.
  handle_key(t.app, press(term::Key::Esc));
  // Without a known current account the switcher opens on the first row,
  // not on a row left from an earlier opening (the list may have changed).
  t.app.state.current_account.reset();
  normal_key(t.app, press('a'));
  ASSERT_TRUE(t.app.popup.is<AccountSwitcher>());
  EXPECT_EQ(t.app.popup.as<AccountSwitcher>()->selected, 0u);
}

// The chain id is the identity that the cancel tests expect in the broker call, and the time
// decides the row, newest first. The instrument is the same for every order, so once a row is
// selected the active symbol is X.
Order order(const std::string& chain, const std::string& status, const std::string& time) {
  Order o;
  o.order_chain_id = chain;
  o.status = status;
  o.transaction_time = time;
  o.instrument = "X";
  return o;
}

// Only the exact texts FILLED, CANCELED and EXPIRED count as finished. Anything else, including
// Filled in mixed case, is sent to the broker with the current account and the chain id.
TEST(CancelTest, SelectedOrderIsCancelledUnlessItIsFinished) {
  struct Case {
    const char* name;
    // Every row must fill status and chain, since the loop dereferences both without a check.
    std::optional<std::string> status;
    std::optional<std::string> chain;
    Calls calls;
    std::string message;
  };
  const Case cases[] = {
      {"partly filled order", "PARTIALLY_FILLED", "C1", {"cancel_order 'ACC' C1"}, "Cancelling C1"},
      {"letter case differs from the finished statuses",
       "Filled",
       "C1",
       {"cancel_order 'ACC' C1"},
       "Cancelling C1"},
      {"filled", "FILLED", "C1", {}, "Order already FILLED"},
      {"canceled", "CANCELED", "C1", {}, "Order already CANCELED"},
      {"expired", "EXPIRED", "C1", {}, "Order already EXPIRED"},
      // An order without identity never becomes a row, so there is nothing
      // to select.
      {"no id at all", "NEW", "", {}, "No order selected — use ↑↓ to select"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    Account acc;
    acc.id = "ACC";
    t.app.state.current_account = acc;
    Order o = order(*c.chain, *c.status, "2024-05-01T10:00:00Z");
    t.app.session_orders.upsert(o);
    t.app.focus = Focus::OrdersTable;
    // The index is set even when the order was not accepted as a row. In that case it points into
    // an empty table and must count as no selection.
    t.app.orders_table.selected = 0;
    normal_key(t.app, press('x'));
    EXPECT_EQ(t.handle->calls(), c.calls);
    EXPECT_EQ(t.app.status_message, c.message);
  }
}

// B is newer and takes row 0, so row 1 is A. No current account is set, which shows as the empty
// quotes in the call. Index 2 lies past the two rows and must be answered without asking the
// broker.
TEST(CancelTest, SelectionIndexFollowsTheTableOrderAndErrorsAreShown) {
  ConnectedApp t;
  t.app.session_orders.upsert(order("A", "NEW", "2024-05-01T10:00:00Z"));
  t.app.session_orders.upsert(order("B", "NEW", "2024-05-01T11:00:00Z"));
  t.app.focus = Focus::OrdersTable;
  t.app.orders_table.selected = 1;  // the older order: rows are newest first
  t.handle->cancel_answer = fail(Error::http("409 Conflict"));
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.handle->calls(), Calls{"cancel_order '' A"});
  EXPECT_EQ(t.app.status_message, "Cancel error: HTTP error: 409 Conflict");
  t.app.orders_table.selected = 2;
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.app.status_message, "No order selected — use ↑↓ to select");
}

TEST(ClosePositionTest, SelectedPositionIsClosedBySymbolOrCode) {
  struct Case {
    const char* name;
    Position position;
    std::optional<std::size_t> selected;
    Calls calls;
    std::string message;
  };
  Position by_code;
  // This position has no symbol, only a code in its key, and the code then serves as both the id
  // and the symbol of the close.
  by_code.position_key = PositionKey{std::nullopt, std::string("CODE7")};
  // A symbol that is present but empty is another case: the close is refused although the position
  // has an id.
  Position empty_symbol = position(std::string(""), 1.0, std::string("U1"));
  const Case cases[] = {
      {"nothing selected does nothing but say so",
       position("X", 2.0, "U1"),
       std::nullopt,
       {},
       "No position selected — use ↑↓ to select"},
      {"the selected row", position("X", 2.0, "U1"), 0, {"close_position 'U1' X"}, "Closing X"},
      {"symbol and id from the position code",
       by_code,
       0,
       {"close_position 'CODE7' CODE7"},
       "Closing CODE7"},
      {"no symbol", empty_symbol, 0, {}, "No symbol for position"},
      {"selection past the rows",
       position("X", 2.0, "U1"),
       3,
       {},
       "No position selected — use ↑↓ to select"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.state.positions = {c.position};
    t.app.positions_table.selected = c.selected;
    normal_key(t.app, press('x'));
    EXPECT_EQ(t.handle->calls(), c.calls);
    EXPECT_EQ(t.app.status_message, c.message);
  }
  ConnectedApp t;
  t.app.state.positions = {position("X", 2.0, "U1")};
  t.app.positions_table.selected = 0;
  t.handle->close_answer = fail(Error::json("bad answer"));
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.app.status_message, "Close error: JSON error: bad answer");
}

// r asks again for a quote that streams: TWS sends nothing new until the
// price moves, so the quote already here stays tradable. A symbol subscribed
// anew (moving away and back) waits for its first quote.
TEST(RefreshTest, AskingAgainKeepsAStreamingQuoteButANewSubscriptionWaits) {
  ConnectedApp t({{"!", "limit_buy", 1.0, std::nullopt}});
  t.app.active_symbol = "X";
  subscribe_symbol(t.app, "X");
  // The quote comes in as an event, as a streamed one would, so the test covers how the
  // subscription and the stored quote work together.
  admit(t.app, event::Quote{quote("X", 9.90, 10.00, std::nullopt)});
  normal_key(t.app, press('r'));
  // Subscribing and refreshing make broker calls of their own. Clearing them leaves only what the
  // hotkey sends.
  t.handle->clear_calls();
  normal_key(t.app, press('!'));
  EXPECT_EQ(t.handle->calls(), Calls{"place_order X BUY 1 LIMIT 10 DAY"});

  // Moving to Y and back makes X a new subscription. The old 9.90 / 10.00 quote must no longer
  // price an order, so the same key that just bought at 10 now sends nothing.
  subscribe_symbol(t.app, "Y");
  subscribe_symbol(t.app, "X");
  t.handle->clear_calls();
  normal_key(t.app, press('!'));
  EXPECT_EQ(t.handle->calls(), Calls{});
  EXPECT_EQ(t.app.status_message, "No quote for X — press r");
}

// An absent snapshot means the broker gave none and the pushed data stays, while an empty one is
// an answer. Positions are replaced as a whole, so OLD gives way to A and B. Orders are merged
// into the session, so OLD and N1 make 2.
TEST(RefreshTest, OnlyProvidedSnapshotsReplaceWhatWasPushed) {
  Order fresh = order("N1", "NEW", "2024-05-01T10:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::vector<Position>> positions;
    std::optional<std::vector<Order>> orders;
    std::size_t positions_after;
    std::size_t session_orders_after;
  };
  const Case cases[] = {
      {"no snapshots keep the pushed data", std::nullopt, std::nullopt, 1, 1},
      {"empty snapshots are real and clear", std::vector<Position>{}, std::vector<Order>{}, 0, 1},
      {"a snapshot replaces", std::vector<Position>{position("A", 1.0), position("B", 2.0)},
       std::vector<Order>{fresh}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.state.positions = {position("OLD", 1.0)};
    t.app.session_orders.upsert(order("OLD", "NEW", "2024-05-01T09:00:00Z"));
    t.handle->positions_answer = c.positions;
    t.handle->orders_answer = c.orders;
    normal_key(t.app, press('r'));
    // The order of the calls is part of the expectation. The extra parentheses keep the commas
    // inside the braces from being read as separate macro arguments.
    EXPECT_EQ(t.handle->calls(), (Calls{"get_positions", "get_orders", "request_order_history"}));
    EXPECT_EQ(t.app.status_message, "Refreshed");
    EXPECT_EQ(t.app.state.positions.size(), c.positions_after);
    // Nothing is ever removed from the session's orders by a refresh.
    EXPECT_EQ(t.app.session_orders.size(), c.session_orders_after);
  }
}

// The requests run in sequence, so a failure on positions means that orders are not asked for.
// Order history comes last and is optional: its failure still ends in "Refreshed". Each part uses
// a new app so that earlier answers and calls do not carry over.
TEST(RefreshTest, ErrorsStopTheRefreshButAHistoryFailureIsNotShown) {
  ConnectedApp t;
  t.handle->positions_answer = fail(Error::io("timed out"));
  normal_key(t.app, press('r'));
  EXPECT_EQ(t.app.status_message, "Refresh error: IO error: timed out");
  EXPECT_EQ(t.handle->calls(), Calls{"get_positions"});

  ConnectedApp u;
  u.handle->orders_answer = fail(Error::http("500"));
  normal_key(u.app, press('r'));
  EXPECT_EQ(u.app.status_message, "Refresh error: HTTP error: 500");

  ConnectedApp v;
  v.handle->history_answer = fail(Error::http("404"));
  normal_key(v.app, press('r'));
  EXPECT_EQ(v.app.status_message, "Refreshed");
}

TEST(NumberTextTest, ShortestDecimalFormWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  // The text has as many digits as are needed to read back the same double. That is why 0.1 + 0.2
  // shows its long tail while 0.25 stays short, and why 1e21 is written out with all its zeros.
  const Case cases[] = {
      {100.0, "100"},
      {1.5, "1.5"},
      {0.25, "0.25"},
      {3.5, "3.5"},
      {1e21, "1000000000000000000000"},
      {0.00001, "0.00001"},
      {-2.0, "-2"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
  EXPECT_EQ(fixed2(150.0), "150.00");
  EXPECT_EQ(fixed2(9.949999), "9.95");
  // Conversion drops the fraction towards zero, so -3.99 becomes -3 and not -4. Values beyond the
  // 64-bit range stop at its ends and NaN becomes 0, because a plain cast of such values is
  // undefined in C++.
  EXPECT_EQ(whole_quantity(3.99), 3);
  EXPECT_EQ(whole_quantity(-3.99), -3);
  EXPECT_EQ(whole_quantity(1e30), INT64_MAX);
  EXPECT_EQ(whole_quantity(-1e30), INT64_MIN);
  EXPECT_EQ(whole_quantity(std::nan("")), 0);
}

// An order update that moves rows between selecting and pressing x does not
// change which order is cancelled; a vanished selection cancels nothing.
TEST(CancelTest, TheSelectedOrderByIdentityWhateverMovesTheRows) {
  ConnectedApp t;
  t.app.session_orders.upsert(order("A", "NEW", "2024-05-01T10:00:00Z"));
  t.app.session_orders.upsert(order("B", "NEW", "2024-05-01T11:00:00Z"));
  t.app.focus = Focus::OrdersTable;
  normal_key(t.app, press(term::Key::Up));  // the last row: A, the older one
  EXPECT_EQ(t.app.orders_selection.key(), "A");
  // A newer order arrives and sorts on top: A moves from row 1 to row 2.
  admit(t.app, event::Orders{"", {order("C", "NEW", "2024-05-01T12:00:00Z")}});
  // Settling moves the table's index to where the selected key now is, and it also makes that
  // row's instrument the active symbol.
  settle_view(t.app);
  // The row's instrument became the active symbol, and its quote was asked for.
  EXPECT_EQ(t.handle->calls(), Calls{"subscribe_quotes X"});
  t.handle->clear_calls();
  EXPECT_EQ(t.app.orders_table.selected, std::optional<std::size_t>(2));
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.handle->calls(), Calls{"cancel_order '' A"});

  // The selected row vanishes: nothing is selected, and x says so.
  t.handle->clear_calls();
  // Removing the order takes the key out of the rows. If the old index were kept, x would cancel
  // whichever order had moved into that place.
  t.app.session_orders.erase("A");
  settle_view(t.app);
  EXPECT_EQ(t.app.orders_table.selected, std::nullopt);
  normal_key(t.app, press('x'));
  EXPECT_TRUE(t.handle->calls().empty());
  EXPECT_EQ(t.app.status_message, "No order selected — use ↑↓ to select");
}

// The paper flag decides whether closing a whole position goes out at once or has to be confirmed
// by a second press.
Account account_of(const std::string& id, bool paper) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

TEST(ClosePositionTest, ALiveWholeCloseNeedsASecondPressOfTheSameKey) {
  // The prompt repeats the binding's own text, Shift+X, although the press is reported as a plain
  // X without the Shift modifier.
  ConnectedApp t({{"Shift+X", "close_position", std::nullopt, std::nullopt}});
  t.app.state.current_account = account_of("U7", false);
  t.app.state.positions = {position("X", 5.0, "U1")};
  t.app.positions_table.selected = 0;
  t.app.active_symbol = "X";
  normal_key(t.app, press('X'));
  EXPECT_TRUE(t.handle->calls().empty());
  EXPECT_EQ(t.app.status_message, "Close all 5 X on LIVE U7? press Shift+X again");
  // Another key between the presses disarms it.
  normal_key(t.app, press('j'));
  // After the j this counts as a first press again: it only arms the close, and the next one sends
  // it.
  normal_key(t.app, press('X'));
  EXPECT_TRUE(t.handle->calls().empty());
  normal_key(t.app, press('X'));
  EXPECT_EQ(t.handle->calls(), Calls{"close_position 'U1' X"});
  // x on the table is a key of its own.
  t.handle->clear_calls();
  // The close just sent is still in flight and would hold the next close of X. Clearing the holds
  // lets x get as far as its own confirmation.
  t.app.close_holds.clear();
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.app.status_message, "Close all 5 X on LIVE U7? press x again");
  normal_key(t.app, press('x'));
  EXPECT_EQ(t.handle->calls(), Calls{"close_position 'U1' X"});

  // A paper account closes at once.
  ConnectedApp paper({{"Shift+X", "close_position", std::nullopt, std::nullopt}});
  paper.app.state.current_account = account_of("DU1", true);
  paper.app.state.positions = {position("X", 5.0, "U1")};
  paper.app.active_symbol = "X";
  normal_key(paper.app, press('X'));
  EXPECT_EQ(paper.handle->calls(), Calls{"close_position 'U1' X"});
}

// Without the hold, a second press before the fill would halve the same 100 again and sell another
// 50, closing the whole position. Once the position update to 50 arrives the hold ends, and the
// next half is 25.
TEST(ClosePositionTest, ACloseInFlightHoldsTheNextCloseOfTheSymbol) {
  ConnectedApp t({{"C", "close_half", std::nullopt, std::nullopt}});
  t.app.state.positions = {position("X", 100.0, "U1")};
  put_quote(t.app, quote("X", 10.00, 10.05, std::nullopt));
  t.app.active_symbol = "X";
  normal_key(t.app, press('C'));
  normal_key(t.app, press('C'));
  EXPECT_EQ(t.handle->calls(), Calls{"place_order X SELL 50 LIMIT 10 DAY"});
  EXPECT_EQ(t.app.status_message, "A close of X is in flight — waiting for the broker");
  // The position moved: the next close may go, and halves what is left.
  admit(t.app, event::Positions{"", {position("X", 50.0, "U1")}});
  normal_key(t.app, press('C'));
  EXPECT_EQ(t.handle->calls().back(), "place_order X SELL 25 LIMIT 10 DAY");
}

TEST(RepeatTest, AHeldHotkeyOrABurstSendsOneOrder) {
  ConnectedApp t({{"Shift+!", "limit_buy", 1.0, std::nullopt}});
  // The repeat window is set explicitly because the result depends on it. The presses below follow
  // each other without a pause, so they fall inside the 100 ms and only the first one sends an
  // order.
  t.app.repeat.set_window(std::chrono::milliseconds(100));
  put_quote(t.app, quote("X", 10.00, 10.05, std::nullopt));
  t.app.active_symbol = "X";
  for (int i = 0; i < 10; ++i) normal_key(t.app, press('!'));
  EXPECT_EQ(t.handle->calls(), Calls{"place_order X BUY 1 LIMIT 10.05 DAY"});
  // Pasted text is one event and never a key.
  term::KeyEvent pasted{term::KeyCode(term::Key::Paste), term::NONE, term::KeyKind::Press};
  // The pasted text consists of the bound character, so treating it as typed keys would fire the
  // hotkey. The call count stays at the one order from the burst.
  pasted.text = "!!!";
  normal_key(t.app, pasted);
  EXPECT_EQ(t.handle->calls().size(), 1u);
  EXPECT_EQ(t.app.status_message, "Pasted text ignored — paste into a field of the order form");
}

// Both bulk keys ask first even on a paper account, where closing a single position goes out at
// once. The prompt's count must match what the second press sends.
TEST(BulkTest, CancelAllAndFlattenTouchOnlyTheCurrentAccountAfterASecondPress) {
  ConnectedApp t;
  t.app.broker_name = "ibkr";
  t.app.state.current_account = account_of("DU1", true);
  Order mine = order("M1", "WORKING", "2024-05-01T10:00:00Z");
  mine.account = "DU1";
  Order mine2 = order("M2", "NEW", "2024-05-01T10:01:00Z");
  mine2.account = "DU1";
  Order done = order("M3", "FILLED", "2024-05-01T10:02:00Z");
  done.account = "DU1";
  Order other = order("O1", "WORKING", "2024-05-01T10:03:00Z");
  other.account = "DU2";
  // Two of the four orders qualify: M3 is finished and O1 belongs to DU2. The cancels are expected
  // as M1 then M2, the reverse of the newest-first order of the rows.
  for (const Order& o : {mine, mine2, done, other}) t.app.session_orders.upsert(o);
  normal_key(t.app, press('K'));
  EXPECT_TRUE(t.handle->calls().empty());
  EXPECT_EQ(t.app.status_message, "Cancel 2 working orders on DU1? press again");
  normal_key(t.app, press('K'));
  EXPECT_EQ(t.handle->calls(), (Calls{"cancel_order 'DU1' M1", "cancel_order 'DU1' M2"}));
  EXPECT_EQ(t.app.status_message, "Cancelling 2 orders on DU1");

  t.handle->clear_calls();
  Position a = position("A", 10.0, "DU1-1");
  a.account_id = "DU1";
  Position b = position("B", -3.0, "DU1-2");
  b.account_id = "DU1";
  Position c = position("C", 7.0, "DU2-3");
  c.account_id = "DU2";
  // The account is taken from account_id, so C on DU2 is left alone. The long A and the short B
  // are both closed through the same broker call, which is given the id and the symbol but no
  // side.
  t.app.state.positions = {a, b, c};
  normal_key(t.app, press('F'));
  EXPECT_TRUE(t.handle->calls().empty());
  EXPECT_EQ(t.app.status_message, "Flatten 2 positions on DU1 at marketable limits? press again");
  normal_key(t.app, press('F'));
  EXPECT_EQ(t.handle->calls(), (Calls{"close_position 'DU1-1' A", "close_position 'DU1-2' B"}));
}

}  // namespace
}  // namespace quorell::tui
