// The order-entry form: the popup in which one order is typed and sent. It
// is opened with b or s, pre-filled from the selected row (or the active
// symbol) and the latest quote, and stays open after sending so the answer
// can be read; Esc closes it. A popup component (see popup.hpp).
//
// Thread rules: user-interface thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>
#include <term/text_field.hpp>

#include "popup_key.hpp"

namespace quorell::tui {

struct App;

enum class OrderSide { Buy, Sell };
enum class OrderKind { Limit, Market };
enum class OrderTif { Day, Gtc };

// The focused field.
inline constexpr int OE_SYMBOL = 0;
inline constexpr int OE_QTY = 1;
inline constexpr int OE_PRICE = 2;
inline constexpr int OE_SIDE = 3;
inline constexpr int OE_TYPE = 4;
inline constexpr int OE_TIF = 5;

struct OrderEntry {
  term::TextField symbol;
  term::TextField quantity;
  term::TextField price;
  std::string message;
  OrderSide side = OrderSide::Buy;
  OrderKind order_type = OrderKind::Limit;
  OrderTif tif = OrderTif::Day;
  // 0 Symbol, 1 Qty, 2 Price, 3 Side, 4 Type, 5 TIF.
  int field = OE_SYMBOL;
  // Which opening of the form this is, so an answer finds its own form.
  std::uint64_t serial = 0;
  // The form's order is with the broker; Enter sends nothing until the
  // answer is in.
  bool sending = false;
  // The form's order was taken; Enter sends again only after a field changed.
  bool sent = false;

  // Key presses while the form is open: Enter sends, Esc closes.
  PopupKey key(App& app, const term::KeyEvent& key);
  // Draws the form over the whole screen `area`.
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;

  friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};

// Opens the form for `side` (keys b and s). Without a connection it stays
// closed and the status line says so.
void open_order_entry(App& app, OrderSide side);

// Flips the two-valued field under focus (side, type or time in force).
void toggle_oe_field(OrderEntry& form);

// The symbol as sent: surrounding white space removed, upper-cased by the
// Unicode case mapping ("straße" becomes "STRASSE").
std::string order_symbol_text(std::string_view typed);

// A typed decimal number: the whole text (after trimming) must read as one
// real number; nullopt otherwise.
std::optional<double> parse_decimal(std::string_view typed);

}  // namespace quorell::tui
