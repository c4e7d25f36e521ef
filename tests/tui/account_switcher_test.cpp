// The account switcher: selection keys, the live-account guard, the switch
// and its follow-up history request against a recording broker, and the
// popup drawn as a whole screen in the toolkit's in-memory buffer.
#include "account_switcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <term/buffer.hpp>
#include <term/width.hpp>
#include <vector>

#include "app.hpp"
#include "diagnostics.hpp"
#include "fake_broker.hpp"
#include "records.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

// A plain key press with no modifiers.
term::KeyEvent press(term::KeyCode code) {
  return term::KeyEvent{code, term::NONE, term::KeyKind::Press};
}
term::KeyEvent ch(char32_t c) { return press(term::KeyCode::character(c)); }

using quorell::testing::account;
using quorell::testing::order;

// Each test starts with the switcher open over three accounts, the first of them current, and one
// order in the session. Keys go in through the popup; the results are read from the recording
// broker, the status message and the session's orders.
class AccountSwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_shared<quorell::testing::FakeBroker>();
    app_.handle = broker_;
    // Commands run inside the key call, so the broker's calls and the status message can be
    // checked as soon as it returns.
    app_.run_commands_inline = true;
    // The three cover each value of the paper flag: yes, no and not known. L2 has no name, so its
    // row shows the id twice.
    app_.state.accounts = {account("D1", "Demo one", true), account("L2", std::nullopt, false),
                           account("U3", "Unknown", std::nullopt)};
    app_.state.current_account = app_.state.accounts[0];
    // Lets a test see whether the session's orders were kept or dropped.
    app_.session_orders.upsert(order("o1"));
    app_.popup.open(AccountSwitcher{});
  }
  // The debug log is shared by the whole program, so it is closed here even if the test that
  // opened it ended early.
  void TearDown() override { close_debug_log(); }

  // The open switcher; the test fails when none is open.
  AccountSwitcher& switcher() {
    AccountSwitcher* open = app_.popup.as<AccountSwitcher>();
    // Thrown rather than checked with an assertion, because a function that returns a reference
    // cannot use ASSERT_*; GoogleTest reports the exception as a failure.
    if (open == nullptr) throw std::logic_error("no account switcher is open");
    return *open;
  }

  // Shared with the app, so the recorded calls can still be read after a test has reset the app's
  // handle.
  std::shared_ptr<quorell::testing::FakeBroker> broker_;
  App app_;
};

TEST_F(AccountSwitcherTest, SelectionWrapsBothWays) {
  struct Case {
    term::KeyEvent key;
    std::size_t from;
    std::size_t to;
  };
  // With three accounts, up from 0 goes to 2 and down from 2 goes to 0. Keys without a meaning
  // here leave both the selection and the popup alone.
  const Case cases[] = {
      {press(term::Key::Up), 0, 2},
      {ch(U'k'), 0, 2},
      {press(term::Key::Up), 2, 1},
      {press(term::Key::Down), 2, 0},
      {ch(U'j'), 1, 2},
      {press(term::Key::Down), 0, 1},
      {ch(U'x'), 1, 1},
      {press(term::Key::Tab), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(term::describe(c.key));
    app_.popup.open(AccountSwitcher{c.from});
    app_.popup.key(app_, c.key);
    EXPECT_EQ(switcher().selected, c.to);
    EXPECT_TRUE(app_.popup.is<AccountSwitcher>());
  }
  // Moving the selection sends nothing; a request needs Enter.
  EXPECT_TRUE(broker_->calls().empty());

  // Without accounts the selection stays where it is.
  app_.state.accounts.clear();
  // With no accounts there is no last index to wrap to, so the selection must stay at 0 and not
  // underflow.
  app_.popup.open(AccountSwitcher{0});
  app_.popup.key(app_, press(term::Key::Up));
  app_.popup.key(app_, press(term::Key::Down));
  EXPECT_EQ(switcher().selected, 0u);
}

TEST_F(AccountSwitcherTest, EscapeAndQClose) {
  for (const auto& key : {press(term::Key::Esc), ch(U'q')}) {
    SCOPED_TRACE(term::describe(key));
    app_.popup.open(AccountSwitcher{});
    app_.popup.key(app_, key);
    EXPECT_FALSE(app_.popup.is_open());
  }
  EXPECT_TRUE(broker_->calls().empty());
}

TEST_F(AccountSwitcherTest, GuardRefusesAccountsNotMarkedPaper) {
  struct Case {
    std::size_t selected;
    bool allow_live;
    std::vector<std::string> calls;
    std::string status;
    bool stays_open;
  };
  // An account whose paper flag is not known is refused just like a live one. A refusal comes
  // before a request is sent and leaves the popup open for another choice. D1 is already the
  // current account, yet choosing it still sends both requests.
  const Case cases[] = {
      {1, false, {}, "Blocked: L2 is a live account (enable allow_live to trade live)", true},
      {2, false, {}, "Blocked: U3 is a live account (enable allow_live to trade live)", true},
      {1, true, {"switch_account L2", "request_order_history"}, "Switching to L2", false},
      {2, true, {"switch_account U3", "request_order_history"}, "Switching to U3", false},
      {0, false, {"switch_account D1", "request_order_history"}, "Switching to D1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases share one broker, so the calls of the case before must go first.
    broker_->clear_calls();
    app_.popup.open(AccountSwitcher{});
    app_.config.account.allow_live = c.allow_live;
    app_.popup.open(AccountSwitcher{c.selected});
    app_.popup.key(app_, press(term::Key::Enter));
    EXPECT_EQ(broker_->calls(), c.calls);
    EXPECT_EQ(app_.status_message, c.status);
    EXPECT_EQ(app_.popup.is<AccountSwitcher>(), c.stays_open);
  }
}

TEST_F(AccountSwitcherTest, SwitchAsksForTodaysHistoryAndTheOrdersGoWhenTheStateMoves) {
  // Today's range depends on the clock, so it is taken before and after the key. The request's
  // start must equal one of the two, which allows for midnight passing in between, and its end
  // must lie between the two ends.
  const auto before = today_order_range_ms();
  app_.config.account.allow_live = true;
  app_.popup.open(AccountSwitcher{1});
  app_.popup.key(app_, press(term::Key::Enter));
  const auto after = today_order_range_ms();
  EXPECT_EQ(broker_->calls(),
            (std::vector<std::string>{"switch_account L2", "request_order_history"}));
  EXPECT_EQ(app_.status_message, "Switching to L2");
  EXPECT_FALSE(app_.popup.is_open());
  // The range the broker was given with the history request.
  const auto [start, end] = broker_->history_range();
  EXPECT_TRUE(start == before.first || start == after.first);
  EXPECT_GE(end, before.second);
  EXPECT_LE(end, after.second);
  // The answer alone leaves the orders: an event of the old account may
  // still come before the broker's word that the account changed.
  EXPECT_EQ(app_.session_orders.size(), 1u);
  admit(app_, event::AccountSwitched{"D1"});  // the account already shown
  // A push that names the account already shown is no change, so it must not drop the orders.
  EXPECT_EQ(app_.session_orders.size(), 1u);
  admit(app_, event::AccountSwitched{"L2"});
  // Orders are dropped in the same step that changes the current account, so the list does not mix
  // the two accounts.
  EXPECT_TRUE(app_.session_orders.empty());
  EXPECT_EQ(app_.state.current_account_id(), "L2");
}

// The switch's answer, the broker's word that the account changed, and
// order events of either account arrive in any order: the session ends
// with the new account's orders only.
TEST_F(AccountSwitcherTest, OrdersFollowTheAccountWhateverTheOrderOfArrival) {
  struct Case {
    const char* name;
    bool answer_first;
  };
  const Case cases[] = {{"the push came before the answer", false},
                        {"the answer came first, then an old account's order", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.config.account.allow_live = true;
    // The cases share one app, and the one before left it on L2 with an order of that account, so
    // orders and account are set back first.
    app_.session_orders.clear();
    app_.state.current_account = app_.state.accounts[0];
    app_.state.orders.clear();
    admit(app_, event::Orders{"D1", {order("d1-order")}});
    ASSERT_EQ(app_.session_orders.size(), 1u);
    app_.popup.open(AccountSwitcher{});
    app_.popup.open(AccountSwitcher{1});
    if (c.answer_first) {
      // The request runs inside this call, so its answer has been handled when the next line
      // starts.
      app_.popup.key(app_, press(term::Key::Enter));
      admit(app_, event::Orders{"D1", {order("d1-late")}});  // still D1 on screen
      // D1 is still the current account, so its late order is added beside the first one instead
      // of being refused.
      EXPECT_EQ(app_.session_orders.size(), 2u);
      // Drops both D1 orders and makes L2 current, so that the L2 order admitted next is the only
      // one.
      admit(app_, event::AccountSwitched{"L2"});
      admit(app_, event::Orders{"L2", {order("l2-order")}});
    } else {
      admit(app_, event::AccountSwitched{"L2"});
      admit(app_, event::Orders{"L2", {order("l2-order")}});
      // Here the account has already changed and L2's order is in. An answer that cleared the
      // orders itself would lose that order for good.
      app_.popup.key(app_, press(term::Key::Enter));
    }
    EXPECT_EQ(app_.status_message, "Switching to L2");
    ASSERT_EQ(app_.session_orders.size(), 1u);
    // The count alone would also be right if one old order had stayed in place of the new one.
    EXPECT_EQ(app_.session_orders.key_at(0), "l2-order");
  }
}

TEST_F(AccountSwitcherTest, SwitchFailureKeepsTheOrders) {
  // The answer is set before the key, because the request is made and answered within that call.
  broker_->switch_answer = fail(Error::http("503 Service Unavailable"));
  app_.popup.open(AccountSwitcher{0});
  app_.popup.key(app_, press(term::Key::Enter));
  // Two prefixes are joined: one from the switcher and one from the kind of error.
  EXPECT_EQ(app_.status_message, "Switch error: HTTP error: 503 Service Unavailable");
  // Unlike a refusal by the live-account guard, a failed request closes the popup.
  EXPECT_FALSE(app_.popup.is_open());
  EXPECT_EQ(app_.session_orders.size(), 1u);
  // History is asked for only after the switch succeeded.
  EXPECT_EQ(broker_->calls(), std::vector<std::string>{"switch_account D1"});
}

TEST_F(AccountSwitcherTest, HistoryFailureOnlyGoesToTheDebugLog) {
  const fs::path log = fs::path(testing::test_home()) / "switcher-history.log";
  // A file left by an earlier run would spoil the exact comparison below.
  fs::remove(log);
  init_debug_log(log.string());
  broker_->history_answer = fail(Error::websocket("closed"));
  app_.popup.open(AccountSwitcher{0});
  app_.popup.key(app_, press(term::Key::Enter));
  // The switch itself worked, so the message stays as it is after a full success.
  EXPECT_EQ(app_.status_message, "Switching to D1");
  // Closed before it is read, so that everything logged is in the file.
  close_debug_log();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "request_order_history after switch failed: WebSocket error: closed\n");
}

TEST_F(AccountSwitcherTest, NothingHappensWithoutHandleOrSelection) {
  // Index 3 is one past the last of the three accounts. Enter must look up the account with a
  // bounds check and do nothing when there is none.
  app_.popup.open(AccountSwitcher{3});
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_TRUE(broker_->calls().empty());
  EXPECT_TRUE(app_.popup.is<AccountSwitcher>());

  app_.popup.open(AccountSwitcher{0});
  // Without a broker handle Enter does nothing at all: the popup stays open and no message is set.
  app_.handle.reset();
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_TRUE(broker_->calls().empty());
  EXPECT_TRUE(app_.popup.is<AccountSwitcher>());
  EXPECT_EQ(app_.status_message, "");
}

// Pads to a width in terminal cells, not bytes: "·" and the arrows take several bytes for one
// cell, so padding by the string's size would come out short. Text that is already wide enough is
// returned as it is.
std::string pad(std::string text, std::size_t cells) {
  const std::size_t width = term::display_width(text);
  if (width < cells) text.append(cells - width, ' ');
  return text;
}

// The string constructor that repeats a single char cannot do this, because a border glyph is
// several bytes long.
std::string repeat(std::string_view glyph, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

TEST_F(AccountSwitcherTest, PopupScreen) {
  app_.popup.open(AccountSwitcher{1});
  // A popup of 50 x 7 in 80 x 24 starts at column (80 - 50) / 2 = 15 and row (24 - 7) / 2 = 8. Its
  // seven rows are two borders, three accounts, the empty row and the help.
  term::Buffer buf(term::Rect{0, 0, 80, 24});
  app_.popup.draw(buf, buf.area(), app_);
  // 50 x 7 centred; the help keeps the last inner row, the row between
  // stays empty, and nothing is drawn outside the popup.
  EXPECT_EQ(term::describe_text_difference(R"(








               ┌ Switch Account ────────────────────────────────┐
               │● D1 · Demo one · PAPER                         │
               │  L2 · L2 · LIVE                                │
               │  U3 · Unknown · LIVE                           │
               │                                                │
               │ ↑↓:select  Enter:switch  Esc:cancel            │
               └────────────────────────────────────────────────┘
)",
                                           buf),
            "");

  // The mark of the current account, in the first cell inside the border. It is bold although
  // another row is selected.
  const term::Cell& current = buf.at(16, 9);
  EXPECT_EQ(current.fg, term::Color::White);
  EXPECT_TRUE(current.bold);
  // Column 18 follows the border and the two cells for the mark, so it holds the first letter of
  // the id.
  const term::Cell& selected = buf.at(18, 10);
  EXPECT_EQ(selected.symbol, "L");
  EXPECT_EQ(selected.fg, term::Color::Black);
  EXPECT_EQ(selected.bg, term::Color::Cyan);
  EXPECT_TRUE(selected.bold);
  const term::Cell& other = buf.at(18, 11);
  EXPECT_EQ(other.fg, term::Color::White);
  EXPECT_FALSE(other.bold);
  // The first arrow of the help line, one blank in from the border.
  EXPECT_EQ(buf.at(17, 13).fg, term::Color::Gray);
}

TEST_F(AccountSwitcherTest, LongListIsCutToTheScreen) {
  app_.state.accounts.clear();
  for (int i = 1; i <= 30; ++i) {
    app_.state.accounts.push_back(account("A" + std::to_string(i), std::nullopt, true));
  }
  // No account is current, so no row carries the mark and the expected rows all begin with two
  // blanks.
  app_.state.current_account.reset();
  // Counted from 0, so this is A21, which lies below the last row that fits.
  app_.popup.open(AccountSwitcher{20});
  term::Buffer buf(term::Rect{0, 0, 80, 20});
  app_.popup.draw(buf, buf.area(), app_);
  const auto lines = term::buffer_lines(buf);
  // The popup takes all 20 rows: 17 accounts and the help line inside.
  EXPECT_EQ(lines[0].substr(15, 3 + 16), "┌ Switch Account ");
  // Twenty rows less two borders and the help leave 17 for accounts; the empty row above the help
  // is given up when space is short.
  for (int i = 1; i <= 17; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i],
              std::string(15, ' ') + "│" +
                  pad("  A" + std::to_string(i) + " · A" + std::to_string(i) + " · PAPER", 48) +
                  "│" + std::string(15, ' '));
  }
  // The help keeps the last inner row even though 13 accounts are cut off.
  EXPECT_EQ(lines[18], std::string(15, ' ') + "│" +
                           pad(" ↑↓:select  Enter:switch  Esc:cancel", 48) + "│" +
                           std::string(15, ' '));
  EXPECT_EQ(lines[19], std::string(15, ' ') + "└" + repeat("─", 48) + "┘" + std::string(15, ' '));
  // The selection (the 21st account) is below the visible rows: no row is highlighted.
  for (uint16_t y = 1; y <= 17; ++y) EXPECT_NE(buf.at(18, y).bg, term::Color::Cyan);
}

}  // namespace
}  // namespace quorell::tui
