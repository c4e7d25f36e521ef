// The order-entry form: the popup in which one order is typed and sent.
//
// Thread rules: user-interface thread only.
#pragma once

#include <string>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>

namespace quorell::tui {

struct App;

enum class OrderSide { Buy, Sell };
enum class OrderKind { Limit, Market };
enum class OrderTif { Day, Gtc };

struct OrderEntry {
  std::string symbol;
  std::string quantity;
  std::string price;
  std::string message;
  OrderSide side = OrderSide::Buy;
  OrderKind order_type = OrderKind::Limit;
  OrderTif tif = OrderTif::Day;
  // 0 Symbol, 1 Qty, 2 Price, 3 Side, 4 Type, 5 TIF.
  int field = 0;
};

// Key presses while the form is open.
void order_entry_key(App& app, const term::KeyEvent& key);

// Draws the form over the whole screen `area`.
void draw_order_entry(term::Buffer& buf, term::Rect area, const App& app);

}  // namespace quorell::tui
