// The order-entry form: opening and pre-filling, typing, validation and
// sending against a recording broker handle, and the popup as drawn.
#include "order_entry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <term/buffer.hpp>
#include <term/width.hpp>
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

// The open order form; the test fails when none is open.
OrderEntry& form(App& app) {
  // The pointer is null when the popup holds no order form. Throwing makes the test fail with a
  // message at this point instead of dereferencing null.
  OrderEntry* open = app.popup.as<OrderEntry>();
  if (open == nullptr) throw std::logic_error("no order form is open");
  return *open;
}

// A key for the open form, through the holder (which closes it on Esc).
PopupKey form_key(App& app, const term::KeyEvent& key) {
  // Called only for its check: a key sent while no form is open throws here instead of passing
  // unnoticed through the holder.
  form(app);
  return app.popup.key(app, key);
}

void type(App& app, const std::string& ascii) {
  // One key per byte, so this works for ASCII only; a letter such as é takes several bytes in
  // UTF-8 and must be sent with press as a single code point. The cast keeps a char with its high
  // bit set from turning into a huge code point where char is signed.
  for (char c : ascii) form_key(app, press(static_cast<unsigned char>(c)));
}

TEST(OrderEntryOpenTest, PrefillFromTheSelectedPositionAndItsQuote) {
  ConnectedApp t;
  // Row 1 is X, so the test would notice a form that took the first position instead of the
  // selected one. The short quantity of -3 has no influence on the side, which comes from the
  // argument, nor does it fill in the quantity.
  t.app.state.positions = {position("Y", 1.0), position("X", -3.0)};
  t.app.positions_table.selected = 1;
  put_quote(t.app, quote("X", 10.00, 10.05, 10.02));
  open_order_entry(t.app, OrderSide::Sell);
  EXPECT_TRUE(t.app.popup.is<OrderEntry>());
  // Comparing the whole form also checks the members not set here, which must still have their
  // defaults. A sale is priced at the bid, 10.00, not at the ask of 10.05 or the last of 10.02.
  // With the symbol known, the cursor starts at the quantity.
  OrderEntry expected;
  expected.symbol.set_text("X");
  expected.price.set_text("10.00");
  expected.side = OrderSide::Sell;
  expected.field = OE_QTY;
  expected.serial = 1;  // the first opening of the form
  EXPECT_EQ(form(t.app), expected);
  EXPECT_EQ(t.handle->calls(), Calls{"subscribe_quotes X"});
}

TEST(OrderEntryOpenTest, PrefillSources) {
  struct Case {
    const char* name;
    Focus focus;
    bool select_row;
    std::optional<std::string> active;
    OrderSide side;
    std::string symbol;
    std::string price;
    int field;
  };
  // Positions: P (quote: bid 5, ask 6); orders: one order in O (quote: last 7 only).
  const Case cases[] = {
      {"buy from a selected position uses the ask", Focus::PositionsTable, true, std::nullopt,
       OrderSide::Buy, "P", "6.00", OE_QTY},
      // A last trade is no price to buy at: without the ask the price stays for the trader.
      {"selected order's instrument, no price when the side is absent", Focus::OrdersTable, true,
       std::nullopt, OrderSide::Buy, "O", "", OE_QTY},
      {"nothing selected falls back to the active symbol", Focus::OrdersTable, false, "Z",
       OrderSide::Sell, "Z", "", OE_QTY},
      {"nothing selected and no active symbol: empty form", Focus::PositionsTable, false,
       std::nullopt, OrderSide::Buy, "", "", OE_SYMBOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.state.positions = {position("P", 1.0)};
    Order o;
    o.order_id = "1";
    o.instrument = "O";
    t.app.session_orders.upsert(o);
    put_quote(t.app, quote("P", 5.0, 6.0, std::nullopt));
    put_quote(t.app, quote("O", std::nullopt, std::nullopt, 7.0));
    t.app.focus = c.focus;
    // Both tables get a selected row, so only the focus decides between P and O.
    if (c.select_row) {
      t.app.positions_table.selected = 0;
      t.app.orders_table.selected = 0;
    }
    t.app.active_symbol = c.active;
    // A form with a leftover message is already open, so the last check of the loop shows that
    // opening again clears the message.
    t.app.popup.open(OrderEntry{}).message = "old message";
    open_order_entry(t.app, c.side);
    EXPECT_EQ(form(t.app).symbol.text(), c.symbol);
    EXPECT_EQ(form(t.app).price.text(), c.price);
    EXPECT_EQ(form(t.app).field, c.field);
    EXPECT_EQ(form(t.app).side, c.side);
    EXPECT_EQ(form(t.app).message, "");
  }
}

TEST(OrderEntryOpenTest, WithoutAConnectionTheFormStaysClosed) {
  ConnectedApp t;
  // Only the app's own pointer is dropped; that alone counts as not connected. The refusal goes to
  // the status line because there is no form to show it in.
  t.app.handle.reset();
  open_order_entry(t.app, OrderSide::Buy);
  EXPECT_FALSE(t.app.popup.is_open());
  EXPECT_EQ(t.app.status_message, "Not connected — press c to connect");
}

TEST(OrderEntryKeysTest, TypingFiltersAndMovesBetweenFields) {
  ConnectedApp t;
  open_order_entry(t.app, OrderSide::Buy);
  // ASCII letters are upper-cased as they are typed, while é stays as it is until the order is
  // sent. Backspace then removes the whole letter, not just the last of its UTF-8 bytes, which
  // would leave broken text behind.
  type(t.app, "aapl");
  form_key(t.app, press(U'é'));
  EXPECT_EQ(form(t.app).symbol.text(), "AAPLé");
  form_key(t.app, press(term::Key::Backspace));
  EXPECT_EQ(form(t.app).symbol.text(), "AAPL");
  // Quotes are requested on leaving the symbol field, not on each letter; otherwise the calls
  // would include A, AA and AAP.
  form_key(t.app, press(term::Key::Tab));
  EXPECT_EQ(t.handle->calls(), Calls{"subscribe_quotes AAPL"});
  // Digits and the dot pass; the x, the blank and the minus are dropped, which leaves 10.5. A
  // negative quantity therefore can't be typed.
  type(t.app, "1x0.5 -");
  EXPECT_EQ(form(t.app).quantity.text(), "10.5");
  form_key(t.app, press(term::Key::Tab));
  type(t.app, "12.3a4");
  EXPECT_EQ(form(t.app).price.text(), "12.34");
  // Side, type and time in force flip with blank, Left and Right.
  form_key(t.app, press(term::Key::Tab));
  // The blank flips Buy to Sell and the x is ignored. Had the x flipped the side too, it would be
  // back at Buy.
  type(t.app, " x");
  EXPECT_EQ(form(t.app).side, OrderSide::Sell);
  form_key(t.app, press(term::Key::Tab));
  form_key(t.app, press(term::Key::Left));
  EXPECT_EQ(form(t.app).order_type, OrderKind::Market);
  form_key(t.app, press(term::Key::Tab));
  // Two flips bring the choice back to Day, so Right goes round the two values instead of stopping
  // at the second.
  form_key(t.app, press(term::Key::Right));
  form_key(t.app, press(term::Key::Right));
  EXPECT_EQ(form(t.app).tif, OrderTif::Day);
  // Tab wraps to the symbol; Shift+Tab goes back; the back-tab key does nothing.
  form_key(t.app, press(term::Key::Tab));
  EXPECT_EQ(form(t.app).field, OE_SYMBOL);
  form_key(t.app, press(term::Key::Tab, term::SHIFT));
  EXPECT_EQ(form(t.app).field, OE_TIF);
  form_key(t.app, press(term::Key::BackTab, term::SHIFT));
  EXPECT_EQ(form(t.app).field, OE_TIF);
  // Backspace on a choice field and Up/Down change nothing.
  const OrderEntry before = form(t.app);
  form_key(t.app, press(term::Key::Backspace));
  form_key(t.app, press(term::Key::Up));
  EXPECT_EQ(form(t.app), before);
  EXPECT_EQ(t.handle->calls(), Calls{"subscribe_quotes AAPL"});  // Shift+Tab does not subscribe
}

TEST(OrderEntryKeysTest, PriceAppearsOnceAQuoteIsKnownAndIsNeverReplaced) {
  ConnectedApp t;
  open_order_entry(t.app, OrderSide::Buy);
  type(t.app, "xy");
  EXPECT_EQ(form(t.app).price.text(), "");
  // The quote arrives after the symbol is typed, so the price is filled in by the Tab that leaves
  // the symbol field. The side is Buy, hence the ask of 1.25 and not the bid of 1.10.
  put_quote(t.app, quote("XY", 1.10, 1.25, std::nullopt));
  form_key(t.app, press(term::Key::Tab));
  EXPECT_EQ(form(t.app).price.text(), "1.25");
  // Changing the side keeps the price that is there.
  form_key(t.app, press(term::Key::Tab));
  form_key(t.app, press(term::Key::Tab));
  form_key(t.app, press(' '));
  EXPECT_EQ(form(t.app).side, OrderSide::Sell);
  EXPECT_EQ(form(t.app).price.text(), "1.25");
  // Esc closes the form; opening it again starts a new one.
  EXPECT_EQ(form_key(t.app, press(term::Key::Esc)), PopupKey::Close);
  EXPECT_FALSE(t.app.popup.is_open());
  open_order_entry(t.app, OrderSide::Buy);
  EXPECT_EQ(form(t.app).symbol.text(), "");
  // The serial goes on counting across closed forms, so it tells this form from the earlier one
  // even though both start out empty.
  EXPECT_EQ(form(t.app).serial, 2u);
}

TEST(OrderEntrySubmitTest, ValidationAndSending) {
  struct Case {
    const char* name;
    std::string symbol;
    std::string quantity;
    std::string price;
    OrderKind kind;
    OrderSide side;
    OrderTif tif;
    Calls calls;
    std::string message;
  };
  const auto L = OrderKind::Limit;
  const auto M = OrderKind::Market;
  const auto B = OrderSide::Buy;
  const auto S = OrderSide::Sell;
  const auto D = OrderTif::Day;
  const auto G = OrderTif::Gtc;
  // Cases with an empty call list must be refused before anything reaches the broker. Market
  // orders go out with "none" as the price, so neither an empty price nor 1.2.3 stops them, while
  // a limit order needs a price above zero. Upper-casing can lengthen a symbol: straße becomes
  // STRASSE.
  const Case cases[] = {
      {"limit buy",
       "AAPL",
       "10",
       "150.5",
       L,
       B,
       D,
       {"place_order AAPL BUY 10 LIMIT 150.5 DAY"},
       "Sent: order 42 accepted"},
      {"symbol trimmed and upper-cased when sending",
       "  é straße ",
       "1",
       "1",
       L,
       S,
       G,
       {"place_order É STRASSE SELL 1 LIMIT 1 GTC"},
       "Sent: order 42 accepted"},
      {"market order without a price",
       "X",
       "2.5",
       "",
       M,
       S,
       D,
       {"place_order X SELL 2.5 MARKET none DAY"},
       "Sent: order 42 accepted"},
      {"market order ignores a bad price",
       "X",
       "1",
       "1.2.3",
       M,
       B,
       G,
       {"place_order X BUY 1 MARKET none GTC"},
       "Sent: order 42 accepted"},
      {"empty symbol", "   ", "1", "1", L, B, D, {}, "Enter symbol"},
      {"unreadable quantity", "X", "1.5.2", "1", L, B, D, {}, "Enter valid quantity"},
      {"zero quantity", "X", "0", "1", L, B, D, {}, "Enter valid quantity"},
      {"empty quantity", "X", "", "1", L, B, D, {}, "Enter valid quantity"},
      {"lone dot quantity", "X", ".", "1", L, B, D, {}, "Enter valid quantity"},
      {"zero price", "X", "1", "0.00", L, B, D, {}, "Enter valid price"},
      {"empty limit price", "X", "1", "", L, B, D, {}, "Enter valid price"},
      {"leading dot is a number",
       "X",
       ".5",
       ".25",
       L,
       B,
       D,
       {"place_order X BUY 0.5 LIMIT 0.25 DAY"},
       "Sent: order 42 accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    OrderEntry& oe = t.app.popup.open(OrderEntry{});
    // Setting the texts directly goes round the filter on typed keys, so a case can hold blanks or
    // lower-case letters that typing would drop or change.
    oe.symbol.set_text(c.symbol);
    oe.quantity.set_text(c.quantity);
    oe.price.set_text(c.price);
    oe.order_type = c.kind;
    oe.side = c.side;
    oe.tif = c.tif;
    form_key(t.app, press(term::Key::Enter));
    // The reference taken from open is still used after Enter. That holds because sending leaves
    // the form open, as the check on the popup confirms.
    EXPECT_EQ(t.handle->calls(), c.calls);
    EXPECT_EQ(oe.message, c.message);
    EXPECT_EQ(oe.symbol.text(), c.symbol);  // the form keeps what was typed
    EXPECT_TRUE(t.app.popup.is<OrderEntry>());
    // The outcome is told in the form alone; the status line stays empty for refusals and for
    // accepted orders.
    EXPECT_EQ(t.app.status_message, "");
  }
}

TEST(OrderEntrySubmitTest, BrokerErrorsAndLostConnectionsStayInTheForm) {
  ConnectedApp t;
  t.app.popup.open(OrderEntry{});
  form(t.app).symbol.set_text("X");
  form(t.app).quantity.set_text("1");
  form(t.app).price.set_text("2");
  // The broker's answer is replaced by a failure, and its text must reach the form's message in
  // full, so that the trader can read why the order did not go through.
  t.handle->place_answer = fail(Error::http("422 Unprocessable Entity"));
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(form(t.app).message, "Error: HTTP error: 422 Unprocessable Entity");
  // The connection goes away while the form is open. The form must look at the handle on every
  // Enter, not only on opening, and say so itself.
  t.app.handle.reset();
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(form(t.app).message, "Not connected");
}

// One Enter, one order: after a successful send Enter sends nothing until a
// field changes; a paste fills the field under focus by its own rules; the
// guards refuse with their reason.
TEST(OrderEntrySubmitTest, EnterAfterASendWaitsForAChangedField) {
  ConnectedApp t;
  t.app.popup.open(OrderEntry{});
  form(t.app).symbol.set_text("X");
  form(t.app).field = OE_QTY;
  term::KeyEvent pasted{term::KeyCode(term::Key::Paste), term::NONE, term::KeyKind::Press};
  // The paste goes through the quantity's filter like typed keys: the letter and the carriage
  // return are dropped and 1a0 becomes 10.
  pasted.text = "1a0\r";
  form_key(t.app, pasted);
  EXPECT_EQ(form(t.app).quantity.text(), "10");
  form(t.app).price.set_text("2");
  // Two presses in a row yield one call; the second is answered with the "Already sent" message.
  // This is what keeps a held or doubled Enter from placing the order twice.
  form_key(t.app, press(term::Key::Enter));
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(t.handle->calls(), Calls{"place_order X BUY 10 LIMIT 2 DAY"});
  EXPECT_EQ(form(t.app).message, "Already sent — change a field to send another order");
  form_key(t.app, press(term::Key::Tab));  // moving is not a change
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(t.handle->calls().size(), 1u);
  form_key(t.app, press('5'));  // the price field: 25
  // The changed price makes this a new order, so the count of calls rises to 2 and the message is
  // the broker's answer again.
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(t.handle->calls().size(), 2u);
  EXPECT_EQ(form(t.app).message, "Sent: order 42 accepted");

  // A quantity over the configured largest order.
  t.app.config.trading.max_order_quantity = 5;
  // The edit lifts the wait after the last send, so the refusal below comes from the limit. The
  // quantity is still 10 against a limit of 5, hence "5 over 5", and the count of calls stays at
  // 2.
  form_key(t.app, press('0'));  // a change: 250
  form_key(t.app, press(term::Key::Enter));
  EXPECT_EQ(t.handle->calls().size(), 2u);
  EXPECT_EQ(form(t.app).message, "Refused by max_order_quantity: 10 shares is 5 over 5");
}

TEST(OrderEntryTextTest, SymbolAndNumberReading) {
  // The first character is the single ligature ﬁ, which upper-cases to the two letters F and I;
  // the blank and the tab around the text are trimmed.
  EXPECT_EQ(order_symbol_text(" ﬁx\t"), "FIX");
  EXPECT_EQ(order_symbol_text("ñandú"), "ÑANDÚ");
  EXPECT_EQ(parse_decimal(" 12.5 "), std::optional<double>(12.5));
  // The parser reads more than the form lets through: an exponent is accepted here, though the
  // number fields drop typed letters. Blanks around a number are ignored, but a blank inside it
  // makes the text unreadable, and so does having no text.
  EXPECT_EQ(parse_decimal("1e3"), std::optional<double>(1000.0));
  EXPECT_EQ(parse_decimal("12 5"), std::nullopt);
  EXPECT_EQ(parse_decimal(""), std::nullopt);
}

TEST(OrderEntryDrawTest, PopupOverAFilledScreen) {
  ConnectedApp t;
  OrderEntry& oe = t.app.popup.open(OrderEntry{});
  oe.symbol.set_text("AAPL");
  // The trailing blank is not drawn: the cursor stands directly behind 10. The symbol is not
  // focused and shows no cursor.
  oe.quantity.set_text("10 ");
  oe.side = OrderSide::Sell;
  oe.field = OE_QTY;
  put_quote(t.app, quote("AAPL", 10.0, 10.05, std::nullopt));

  term::Buffer buf(term::Rect{0, 0, 90, 10});
  // With every cell filled beforehand, the picture shows both that the popup blanks everything
  // inside its frame and that it leaves the cells outside alone.
  for (std::uint16_t y = 0; y < 10; ++y) buf.set_string(0, y, std::string(90, '#'), {});
  form(t.app).draw(buf, buf.area(), t.app);

  // The comparison returns an empty string when the text matches, and otherwise a description that
  // appears in the failure. It covers characters only; colours are checked cell by cell below.
  EXPECT_EQ(term::describe_text_difference(R"(
##########################################################################################
##┌ Order Entry ───────────────────────────────────────────────────────────────────────┐##
##│  Bid 10.00  Ask 10.05                                                              │##
##│  Symbol AAPL           Qty 10▌   Price                                             │##
##│  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND            │##
##│                                                                                    │##
##│  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back                          │##
##│                                                                                    │##
##└────────────────────────────────────────────────────────────────────────────────────┘##
##########################################################################################
)",
                                           buf),
            "");

  using term::Color;
  // Positions count from the corner of the screen, not of the popup. The frame's left edge is
  // column 2, followed by two blanks, so "Bid" starts at column 5 and its price at 9; "Ask" starts
  // at 16 and its price at 20.
  const auto style_at = [&buf](std::uint16_t x, std::uint16_t y) { return buf.at(x, y).style(); };
  const term::Style plain{Color::Reset, Color::Reset, false};
  const term::Style grey{Color::Gray, Color::Reset, false};
  // Row 1: labels grey, bid green bold, ask red bold.
  EXPECT_EQ(style_at(5, 2), grey);
  EXPECT_EQ(style_at(9, 2), (term::Style{Color::Green, Color::Reset, true}));
  EXPECT_EQ(style_at(20, 2), (term::Style{Color::Red, Color::Reset, true}));
  // Row 2: the label grey, the value plain.
  EXPECT_EQ(style_at(5, 3), grey);
  EXPECT_EQ(style_at(12, 3), plain);
  // Row 3: SELL chosen (black on red, bold), BUY not chosen and its field not
  // focused (grey), LIMIT and DAY chosen, SEND black on cyan.
  EXPECT_EQ(style_at(11, 4), grey);
  // Column 16 is the blank in front of SELL, so the highlight of a chosen value covers more than
  // the word itself.
  EXPECT_EQ(style_at(16, 4), (term::Style{Color::Black, Color::Red, true}));
  EXPECT_EQ(style_at(31, 4), (term::Style{Color::Black, Color::Yellow, true}));
  EXPECT_EQ(style_at(38, 4), grey);
  EXPECT_EQ(style_at(56, 4), (term::Style{Color::Black, Color::Blue, true}));
  EXPECT_EQ(style_at(73, 4), (term::Style{Color::Black, Color::Cyan, true}));
  // The help text is grey.
  EXPECT_EQ(style_at(6, 6), grey);
}

TEST(OrderEntryDrawTest, RowsForEachState) {
  struct Case {
    const char* name;
    std::string symbol;
    bool with_quote;
    int field;
    std::string message;
    std::size_t row;
    std::string text;
  };
  // The row counts from the first line inside the frame: 0 is the quote line, 1 the symbol,
  // quantity and price, and 4 the help or the message. The quote line has three forms here: a hint
  // without a symbol, a note when the symbol has no quote, and the last trade alone when bid and
  // ask are missing.
  const Case cases[] = {
      {"empty symbol", "", false, OE_SYMBOL, "", 0, "  type a symbol, then Tab to Qty"},
      {"symbol without a quote", "ZZ", false, OE_SYMBOL, "", 0, "  ZZ  no quote yet"},
      {"last only", "Q", true, OE_SYMBOL, "", 0, "  Last 7.00  "},
      {"focused symbol shows the cursor", "Q", false, OE_SYMBOL, "", 1,
       "  Symbol Q▌   Qty            Price           "},
      {"message replaces the help", "Q", false, OE_PRICE, "Sent: ok", 4, "  Sent: ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedApp t;
    t.app.popup.open(OrderEntry{});
    form(t.app).symbol.set_text(c.symbol);
    form(t.app).field = c.field;
    form(t.app).message = c.message;
    if (c.with_quote) put_quote(t.app, quote("Q", std::nullopt, std::nullopt, 7.0));
    term::Buffer buf(term::Rect{0, 0, 90, 10});
    form(t.app).draw(buf, buf.area(), t.app);
    std::string row = term::buffer_lines(buf)[2 + c.row];
    // The popup is 90 - 4 = 86 columns wide, which leaves 84 between the borders. Padding goes by
    // display width because the cursor block is one column but three bytes in UTF-8; counting
    // bytes would make the expected row two columns too short.
    EXPECT_EQ(row, "  │" + c.text + std::string(84 - term::display_width(c.text), ' ') + "│  ");
  }
}

TEST(OrderEntryDrawTest, NarrowTerminalGetsAPopupAsWideAsItCanBe) {
  ConnectedApp t;
  term::Buffer buf(term::Rect{0, 0, 30, 6});
  // Drawing needs no open popup: a default form draws itself from the buffer, the area and the app
  // alone.
  OrderEntry{}.draw(buf, buf.area(), t.app);
  const auto lines = term::buffer_lines(buf);
  // Width 30 - 4 = 26 centred: columns 2 to 27; height 8 cut to 6.
  EXPECT_EQ(lines[0], "  ┌ Order Entry ───────────┐  ");
  // The text is cut at the 24 columns inside the frame instead of wrapping or running over the
  // border. The bottom border still lands on the last line, so the frame is fitted to the smaller
  // height and only rows inside it are lost.
  EXPECT_EQ(lines[1], "  │  type a symbol, then Ta│  ");
  EXPECT_EQ(lines[5], "  └────────────────────────┘  ");
}

}  // namespace
}  // namespace quorell::tui
