// Normal-mode keys, the hotkey parser and matcher, and the trading actions
// behind r, x and the hotkeys.
#include "keys.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "account_switcher.hpp"
#include "app.hpp"
#include "config_editor.hpp"
#include "debug_log.hpp"
#include "order_entry.hpp"
#include "overlays.hpp"
#include "render.hpp"

namespace quorell::tui {

namespace {

std::size_t focused_rows(const App& app) {
  return app.focus == Focus::PositionsTable ? app.state.positions.size()
                                            : app.session_orders.size();
}

// cppcheck-suppress constParameter ; the table it returns is changed
term::TableState& focused_table(App& app) {
  return app.focus == Focus::PositionsTable ? app.positions_table : app.orders_table;
}

void select_previous(App& app) {
  const std::size_t rows = focused_rows(app);
  if (rows == 0) return;
  term::TableState& table = focused_table(app);
  table.selected = !table.selected || *table.selected == 0 ? rows - 1 : *table.selected - 1;
}

void select_next(App& app) {
  const std::size_t rows = focused_rows(app);
  if (rows == 0) return;
  term::TableState& table = focused_table(app);
  table.selected = (table.selected.value_or(0) + 1) % rows;
}

void switch_focus(App& app) {
  app.focus = app.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
  term::TableState& table = focused_table(app);
  if (focused_rows(app) > 0 && !table.selected) table.selected = 0;
}

void open_account_switcher(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  if (app.state.accounts.empty()) {
    app.status_message = "No accounts available";
    return;
  }
  if (auto current = app.state.current_account_id()) {
    app.account_selected = 0;
    for (std::size_t i = 0; i < app.state.accounts.size(); ++i) {
      if (app.state.accounts[i].id == *current) {
        app.account_selected = i;
        break;
      }
    }
  }
  app.mode = Mode::AccountPopup;
}

// The position's id for close_position: its uid, else its position code.
std::string position_id(const Position& p) {
  if (p.uid) return *p.uid;
  if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
  return "";
}

std::string order_key(const Order& o) {
  if (o.order_chain_id) return *o.order_chain_id;
  if (o.order_id) return *o.order_id;
  return "";
}

}  // namespace

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back
  // to the same value; 1e300 needs 301 digits.
  std::array<char, 400> buf{};
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string fixed2(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.2f}", value);
}

std::int64_t whole_quantity(double value) {
  if (std::isnan(value)) return 0;
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (value < -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<HotkeySpec> parse_hotkey(std::string_view text) {
  const std::optional<HotkeyKey> key = parse_hotkey_key(text);
  if (!key) return std::nullopt;
  HotkeySpec spec;
  if (key->shift) spec.modifiers |= term::SHIFT;
  if (key->ctrl) spec.modifiers |= term::CONTROL;
  if (key->alt) spec.modifiers |= term::ALT;
  switch (key->name) {
    case HotkeyKeyName::Char:
      spec.code = term::KeyCode::character(key->character);
      break;
    case HotkeyKeyName::Enter:
      spec.code = term::Key::Enter;
      break;
    case HotkeyKeyName::Esc:
      spec.code = term::Key::Esc;
      break;
    case HotkeyKeyName::Tab:
      spec.code = term::Key::Tab;
      break;
    case HotkeyKeyName::Backspace:
      spec.code = term::Key::Backspace;
      break;
    case HotkeyKeyName::Up:
      spec.code = term::Key::Up;
      break;
    case HotkeyKeyName::Down:
      spec.code = term::Key::Down;
      break;
    case HotkeyKeyName::Left:
      spec.code = term::Key::Left;
      break;
    case HotkeyKeyName::Right:
      spec.code = term::Key::Right;
      break;
  }
  return spec;
}

bool hotkey_matches(const HotkeySpec& spec, const term::KeyEvent& key) {
  if (!(spec.code == key.code)) return false;
  return spec.modifiers == key.modifiers ||
         spec.modifiers == static_cast<term::Modifiers>(key.modifiers | term::SHIFT);
}

std::vector<Hotkey> compile_hotkeys(const std::vector<HotkeyBinding>& bindings) {
  std::vector<Hotkey> out;
  out.reserve(bindings.size());
  for (const HotkeyBinding& b : bindings) {
    const auto spec = parse_hotkey(b.key);
    const auto action = parse_hotkey_action(b.action);
    if (!spec || !action) continue;
    out.push_back(Hotkey{b.key, *spec, *action, b.quantity, b.price_offset});
  }
  return out;
}

const Hotkey* find_hotkey(const std::vector<Hotkey>& hotkeys, const term::KeyEvent& key) {
  for (const Hotkey& h : hotkeys) {
    if (hotkey_matches(h.spec, key)) return &h;
  }
  return nullptr;
}

std::string hotkey_label(const Hotkey& hotkey) {
  // The quantity as a whole number, truncated toward zero.
  const auto whole = [&] {
    const double q = std::trunc(hotkey.quantity.value_or(1.0));
    return fmt::format("{:.0f}", q == 0.0 ? 0.0 : q);
  };
  switch (hotkey.action) {
    case HotkeyAction::LimitBuy:
      return "buy×" + whole();
    case HotkeyAction::LimitSell:
      return "sell×" + whole();
    case HotkeyAction::CloseHalf:
      return "½close";
    case HotkeyAction::ClosePosition:
      return "close";
  }
  return "";
}

std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool is_buy,
                                      std::optional<double> offset) {
  const auto it = app.state.quotes.find(symbol);
  if (it == app.state.quotes.end()) return std::nullopt;
  const PriceQuote& q = it->second;
  std::optional<double> base = is_buy ? q.ask : q.bid;
  if (!base) base = q.last;
  if (!base) return std::nullopt;
  // Adding an offset in binary floating point leaves noise (10.10 - 0.05 is
  // 10.049999999999999), which a broker can refuse as a sub-penny price.
  // Rounding to a millionth removes the noise and keeps every real digit.
  const double price = *base + offset.value_or(0.0);
  if (!std::isfinite(price)) return price;
  return std::round(price * 1e6) / 1e6;
}

namespace {

// A close whose fate the broker could not tell says so in the broker's words.
std::string close_status(const std::string& symbol, const Result<std::string>& answer) {
  if (!answer) return fmt::format("Close error: {}", answer.error().display());
  if (answer->find(ORDER_STATE_UNKNOWN) != std::string::npos) {
    return fmt::format("Close {}: {}", symbol, *answer);
  }
  return fmt::format("Closing {}", symbol);
}

const Position* position_in(const App& app, const std::string& symbol) {
  for (const auto& p : app.state.positions) {
    if (p.symbol && *p.symbol == symbol) return &p;
  }
  return nullptr;
}

}  // namespace

void send_order(App& app, OrderRequest request, std::string head, std::string error_head) {
  ++app.orders_in_flight;
  app.status_message = head + " → Sending…";
  send_command(app, Lane::Orders,
               [handle = app.handle, request = std::move(request), head = std::move(head),
                error_head = std::move(error_head)]() -> CommandAnswer {
                 auto answer = handle->place_order(request);
                 return [answer = std::move(answer), head, error_head](App& app) {
                   if (app.orders_in_flight > 0) --app.orders_in_flight;
                   app.status_message =
                       answer ? fmt::format("{} → {}", head, *answer)
                              : fmt::format("{} error: {}", error_head, answer.error().display());
                 };
               });
}

void send_close(App& app, const std::string& position_id, const std::string& symbol) {
  ++app.orders_in_flight;
  app.status_message = fmt::format("Closing {}…", symbol);
  send_command(app, Lane::Orders, [handle = app.handle, position_id, symbol]() -> CommandAnswer {
    auto answer = handle->close_position(position_id, symbol);
    return [answer = std::move(answer), symbol](App& app) {
      if (app.orders_in_flight > 0) --app.orders_in_flight;
      app.status_message = close_status(symbol, answer);
    };
  });
}

namespace {

void limit_order(App& app, const Hotkey& binding, const std::string& symbol, bool is_buy) {
  const double quantity = binding.quantity.value_or(1.0);
  const auto price = get_limit_price(app, symbol, is_buy, binding.price_offset);
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_line(fmt::format("hotkey {} {} x{} @ {}\n", is_buy ? "limit_buy" : "limit_sell", symbol,
                         number_text(quantity), fixed2(*price)));
  OrderRequest request;
  request.symbol = symbol;
  request.side = is_buy ? "BUY" : "SELL";
  request.quantity = quantity;
  request.order_type = "LIMIT";
  request.limit_price = *price;
  request.time_in_force = "DAY";
  const char* verb = is_buy ? "Buy" : "Sell";
  send_order(app, std::move(request),
             fmt::format("{} {} ×{} @ {}", verb, symbol, whole_quantity(quantity), fixed2(*price)),
             verb);
}

void close_hotkey(App& app, const std::string& symbol) {
  const Position* position = position_in(app, symbol);
  if (!position) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  const std::string id = position_id(*position);
  debug_line(fmt::format("hotkey close_position {}\n", symbol));
  send_close(app, id, symbol);
}

void close_half_hotkey(App& app, const std::string& symbol) {
  const Position* position = position_in(app, symbol);
  if (!position) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  const double q = position->quantity.value_or(0.0);
  const double half = std::max(std::fabs(q) * 0.5, 1.0);
  const bool buy = q < 0;
  const auto price = get_limit_price(app, symbol, buy, std::nullopt);
  if (!price) {
    app.status_message = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  debug_line(
      fmt::format("hotkey close_half {} x{} @ {}\n", symbol, number_text(half), fixed2(*price)));
  OrderRequest request;
  request.symbol = symbol;
  request.side = buy ? "BUY" : "SELL";
  request.quantity = half;
  request.order_type = "LIMIT";
  request.limit_price = *price;
  request.time_in_force = "DAY";
  send_order(app, std::move(request),
             fmt::format("Close ½ {} ×{} @ {}", symbol, whole_quantity(half), fixed2(*price)),
             "Close ½");
}

}  // namespace

void run_hotkey(App& app, const Hotkey& hotkey) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  if (!app.active_symbol) {
    app.status_message = "No active symbol — navigate to a position or order first";
    return;
  }
  const std::string symbol = *app.active_symbol;
  switch (hotkey.action) {
    case HotkeyAction::LimitBuy:
      limit_order(app, hotkey, symbol, true);
      break;
    case HotkeyAction::LimitSell:
      limit_order(app, hotkey, symbol, false);
      break;
    case HotkeyAction::ClosePosition:
      close_hotkey(app, symbol);
      break;
    case HotkeyAction::CloseHalf:
      close_half_hotkey(app, symbol);
      break;
  }
}

void refresh(App& app) {
  const std::string account = app.state.current_account_id().value_or("");
  app.status_message = "Refreshing…";
  send_command(app, Lane::Orders, [handle = app.handle, account]() -> CommandAnswer {
    auto positions = handle->get_positions();
    if (!positions) {
      return [error = positions.error().display()](App& app) {
        app.status_message = fmt::format("Refresh error: {}", error);
      };
    }
    auto orders = handle->get_orders();
    if (orders) {
      const auto [start, end] = today_order_range_ms();
      if (auto history = handle->request_order_history(start, end); !history) {
        debug_line(fmt::format("request_order_history failed: {}\n", history.error().display()));
      }
    }
    return
        [account, positions = std::move(*positions), orders = std::move(orders)](App& app) mutable {
          // A connector without snapshots (nullopt) leaves the pushed positions
          // as they are; an empty snapshot is real and clears them.
          if (positions) admit(app, event::Positions{account, std::move(*positions)});
          if (!orders) {
            app.status_message = fmt::format("Refresh error: {}", orders.error().display());
            return;
          }
          if (*orders) {
            admit(app, event::Orders{account, std::move(**orders)});
            sync_session_orders(app);
          }
          app.status_message = "Refreshed";
        };
  });
}

void close_selected_position(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  const std::size_t index = app.positions_table.selected.value_or(0);
  if (index >= app.state.positions.size()) {
    app.status_message = "No position selected — use ↑↓ to select";
    return;
  }
  const Position& p = app.state.positions[index];
  std::string symbol;
  if (p.symbol) {
    symbol = *p.symbol;
  } else if (p.position_key && p.position_key->position_code) {
    symbol = *p.position_key->position_code;
  }
  if (symbol.empty()) {
    app.status_message = "No symbol for position";
    return;
  }
  send_close(app, position_id(p), symbol);
}

void cancel_selected_order(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  const auto rows = sorted_orders(app.session_orders);
  const std::size_t index = app.orders_table.selected.value_or(0);
  if (index >= rows.size()) {
    app.status_message = "No order selected — use ↑↓ to select";
    return;
  }
  const Order& order = rows[index];
  if (is_terminal_status(order.status)) {
    app.status_message = fmt::format("Order already {}", *order.status);
    return;
  }
  const std::string account = app.state.current_account_id().value_or("");
  const std::string key = order_key(order);
  if (key.empty()) {
    app.status_message = "No order ID";
    return;
  }
  app.cancels_in_flight.insert(key);
  std::string pending = fmt::format("Cancelling {}…", key);
  app.status_message = pending;
  // Cancels have a lane of their own: an order request stuck on a stalled
  // broker must not hold one back.
  send_command(app, Lane::Cancels,
               [handle = app.handle, account, key, pending = std::move(pending)]() -> CommandAnswer {
    auto answer = handle->cancel_order(account, key);
    return [answer = std::move(answer), key, pending](App& app) {
      if (auto it = app.cancels_in_flight.find(key); it != app.cancels_in_flight.end())
        app.cancels_in_flight.erase(it);
      if (!answer) {
        app.status_message = fmt::format("Cancel error: {}", answer.error().display());
      } else if (app.status_message == pending) {
        // Only while the line still shows this cancel going out: the
        // broker's own word on it (IBKR's "Order 3 cancelled") comes as a
        // notice on the event stream and may be here first.
        app.status_message = fmt::format("Cancelling {}", key);
      }
    };
  });
}

KeyOutcome handle_key(App& app, const term::KeyEvent& key) {
  switch (app.mode) {
    case Mode::Normal:
      return normal_key(app, key);
    case Mode::OrderEntryPopup:
      order_entry_key(app, key);
      break;
    case Mode::AccountPopup:
      account_switcher_key(app, key);
      break;
    case Mode::ConfigPopup:
      config_editor_key(app, key);
      break;
    case Mode::HelpOverlay:
    case Mode::MessageLogOverlay:
    case Mode::ChartOverlay:
      overlay_key(app, key);
      break;
  }
  return KeyOutcome::Continue;
}

KeyOutcome normal_key(App& app, const term::KeyEvent& key) {
  const bool connected = app.handle != nullptr;
  const term::KeyCode code = key.code;
  // Ctrl+C quits, as in most terminal programs: in raw mode the terminal
  // delivers it as a key, not as SIGINT, and a newcomer reaches for it first.
  if (code.is_char(U'c') && (key.modifiers & term::CONTROL) != 0) return KeyOutcome::Quit;
  // Other character keys act on the character alone, whatever modifiers came with it.
  if (code == term::Key::Up || code.is_char(U'k')) {
    select_previous(app);
  } else if (code == term::Key::Down || code.is_char(U'j')) {
    select_next(app);
  } else if (code == term::Key::Tab) {
    switch_focus(app);
  } else if (code == term::Key::Esc) {
    app.config_editor = ConfigEditor::from_config(app.config);
    app.mode = Mode::ConfigPopup;
  } else if (code.is_char(U'a')) {
    open_account_switcher(app);
  } else if (code.is_char(U'b')) {
    open_order_entry(app, OrderSide::Buy);
  } else if (code.is_char(U's')) {
    open_order_entry(app, OrderSide::Sell);
  } else if (code.is_char(U'c')) {
    if (!connected && !app.connecting) {
      start_connect(app);
    } else {
      app.status_message = "Already connected — press d to disconnect";
    }
  } else if (code.is_char(U'd')) {
    if (!connected && !app.connecting) {
      app.status_message = "Not connected";
    } else {
      do_disconnect(app);
    }
  } else if (code.is_char(U'q')) {
    return KeyOutcome::Quit;
  } else if (code.is_char(U'r')) {
    if (!connected) {
      app.status_message = "Not connected";
    } else {
      refresh(app);
    }
  } else if (code.is_char(U'x')) {
    if (app.focus == Focus::PositionsTable) {
      close_selected_position(app);
    } else {
      cancel_selected_order(app);
    }
  } else if (code.is_char(U'?')) {
    app.mode = Mode::HelpOverlay;
  } else if (code.is_char(U'm')) {
    app.mode = Mode::MessageLogOverlay;
  } else if (code.is_char(U'g')) {
    app.mode = Mode::ChartOverlay;
  } else if (connected) {
    if (const Hotkey* hotkey = find_hotkey(app.hotkeys, key)) {
      // A copy: the binding may not outlive a change of the configuration.
      const Hotkey chosen = *hotkey;
      run_hotkey(app, chosen);
    }
  }
  return KeyOutcome::Continue;
}

}  // namespace quorell::tui
