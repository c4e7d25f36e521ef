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
#include "bulk_actions.hpp"
#include "config_editor.hpp"
#include "diagnostics.hpp"
#include "hotkey_orders.hpp"
#include "link_view.hpp"
#include "order_entry.hpp"
#include "overlays.hpp"
#include "render.hpp"

namespace quorell::tui {

namespace {

// Calls f(selection, table, rows) with the focused table's.
template <typename F>
void with_focused_table(App& app, F&& f) {
  if (app.focus == Focus::PositionsTable) {
    const std::vector<std::string> keys = position_row_keys(app);
    f(app.positions_selection, app.positions_table, KeyList(keys));
  } else {
    f(app.orders_selection, app.orders_table, app.session_orders);
  }
}

// Moves the focused table's selection by identity: the row the trader lands
// on stays selected whatever moves it in the table afterwards.
void move_selection(App& app, bool down) {
  with_focused_table(
      app, [down](KeyedSelection& selection, term::TableState& table, const RowKeys& rows) {
        selection.follow(table, rows);
        if (down) {
          selection.down(rows);
        } else {
          selection.up(rows);
        }
        selection.follow(table, rows);
      });
}

void switch_focus(App& app) {
  app.focus = app.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
  with_focused_table(app,
                     [](KeyedSelection& selection, term::TableState& table, const RowKeys& rows) {
                       selection.follow(table, rows);
                       if (!selection.key() && rows.size() > 0) selection.select(rows.key_at(0));
                       selection.follow(table, rows);
                     });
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

bool fate_unknown(const Result<std::string>& answer) {
  return answer && answer->find(ORDER_STATE_UNKNOWN) != std::string::npos;
}

// Whether the line is the push channel's word on an order of unknown fate,
// in the connector's words ("Buy AAPL ×1 @ 189.60: found: working", "…: did
// not reach the platform"): the broker worker's "state unknown" answer may
// reach the screen after it and must not hide it. Any other line (a cancel
// going out, a notice) gives way to the answer.
bool shows_resolution(const std::string& line) {
  return line.find(": found: ") != std::string::npos ||
         line.find(": did not reach the platform") != std::string::npos;
}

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

QuoteContext quote_context(const App& app, const std::string& symbol) {
  QuoteContext c;
  // A quote is only as good as the link that brought it.
  c.facts.link_live = app.handle != nullptr && app.state.link.status == event::LinkStatus::Connected;
  c.facts.arrived_since_subscription = app.quote_arrivals.arrived_since_subscription(symbol);
  c.facts.age = app.quote_arrivals.age(symbol, std::chrono::steady_clock::now());
  if (app.config.trading.max_quote_age_ms > 0) {
    c.facts.max_age = std::chrono::milliseconds(app.config.trading.max_quote_age_ms);
  }
  c.orders_name_contract = app.broker_name == "ibkr";
  return c;
}

void send_order(App& app, OrderRequest request, std::string head, std::string error_head) {
  ++app.orders_in_flight;
  std::string pending = head + " → Sending…";
  app.status_message = pending;
  send_command(
      app, Lane::Orders,
      [handle = app.handle, request = std::move(request), head = std::move(head),
       error_head = std::move(error_head), pending = std::move(pending)]() -> CommandAnswer {
        auto answer = handle->place_order(request);
        return [answer = std::move(answer), head, error_head, pending](App& app) {
          if (app.orders_in_flight > 0) --app.orders_in_flight;
          // An order of unknown fate is watched on the push channel,
          // whose word on it may be here first.
          if (fate_unknown(answer) && app.status_message != pending &&
              shows_resolution(app.status_message)) {
            return;
          }
          app.status_message =
              answer ? fmt::format("{} → {}", head, *answer)
                     : fmt::format("{} error: {}", error_head, answer.error().display());
        };
      });
}

void send_close(App& app, const std::string& position_id, const std::string& symbol) {
  ++app.orders_in_flight;
  std::string pending = fmt::format("Closing {}…", symbol);
  app.status_message = pending;
  send_command(
      app, Lane::Orders,
      [handle = app.handle, position_id, symbol, pending = std::move(pending)]() -> CommandAnswer {
        auto answer = handle->close_position(position_id, symbol);
        return [answer = std::move(answer), symbol, pending](App& app) {
          if (app.orders_in_flight > 0) --app.orders_in_flight;
          // Nothing went out: the symbol may be closed again.
          if (!answer) app.close_holds.release(symbol);
          // As for orders: the push channel's word may have come first.
          if (fate_unknown(answer) && app.status_message != pending &&
              shows_resolution(app.status_message)) {
            return;
          }
          app.status_message = close_status(symbol, answer);
        };
      });
}

namespace {

void limit_order(App& app, const Hotkey& binding, const std::string& symbol, bool is_buy) {
  // A price from a quote is only as good as the link that brought it.
  if (auto blocked = entries_blocked(app.state, epoch_now_ms())) {
    app.status_message = *blocked;
    return;
  }
  const double quantity = binding.quantity.value_or(1.0);
  const trading::Side side = is_buy ? trading::Side::Buy : trading::Side::Sell;
  auto plan = plan_limit_hotkey(app.state, quote_context(app, symbol), app.config.trading, symbol,
                                side, quantity, binding.price_offset);
  if (!plan) {
    app.status_message = plan.error();
    return;
  }
  debug_line(fmt::format("hotkey {} {} x{} @ {}\n", is_buy ? "limit_buy" : "limit_sell", symbol,
                         number_text(quantity), number_text(*plan->request.limit_price)));
  send_order(app, std::move(plan->request), std::move(plan->shown), is_buy ? "Buy" : "Sell");
}

// A whole close: held while another close of the symbol is in flight; on a
// LIVE account only the second press of the same key within the window acts.
void close_whole(App& app, const Position& position, const std::string& symbol,
                 const std::string& key_name) {
  if (app.close_holds.held(symbol)) {
    app.status_message = fmt::format("A close of {} is in flight — waiting for the broker", symbol);
    return;
  }
  const double quantity = position.quantity.value_or(0.0);
  if (live_account(app) &&
      !app.confirm.confirm(key_name + " " + position_identity(position) + " " + symbol,
                           std::chrono::steady_clock::now())) {
    app.status_message = fmt::format("Close all {} {} on LIVE {}? press {} again",
                                     quantity_text(std::fabs(quantity)), symbol,
                                     app.state.current_account_id().value_or("?"), key_name);
    return;
  }
  app.close_holds.hold(symbol, quantity);
  debug_line(fmt::format("close_position {}\n", symbol));
  send_close(app, position_identity(position), symbol);
}

void close_hotkey(App& app, const std::string& symbol, const std::string& key_name) {
  const Position* position = position_in(app, symbol);
  if (!position) {
    app.status_message = fmt::format("No open position in {}", symbol);
    return;
  }
  close_whole(app, *position, symbol, key_name);
}

void close_half_hotkey(App& app, const std::string& symbol) {
  if (auto blocked = entries_blocked(app.state, epoch_now_ms())) {
    app.status_message = *blocked;
    return;
  }
  auto plan = plan_close_half(app.state, quote_context(app, symbol), app.config.trading,
                              app.close_holds, symbol);
  if (!plan) {
    app.status_message = plan.error();
    return;
  }
  debug_line(fmt::format("hotkey close_half {} x{} @ {}\n", symbol,
                         number_text(plan->request.quantity),
                         number_text(*plan->request.limit_price)));
  const Position* position = position_in(app, symbol);
  app.close_holds.hold(symbol, position ? position->quantity.value_or(0.0) : 0.0);
  ++app.orders_in_flight;
  app.status_message = plan->shown + " → Sending…";
  send_command(app, Lane::Orders,
               [handle = app.handle, request = std::move(plan->request),
                head = std::move(plan->shown), symbol]() -> CommandAnswer {
                 auto answer = handle->place_order(request);
                 return [answer = std::move(answer), head, symbol](App& app) {
                   if (app.orders_in_flight > 0) --app.orders_in_flight;
                   if (!answer) app.close_holds.release(symbol);
                   // As for other orders: the push channel's word may have
                   // come first.
                   if (fate_unknown(answer) && shows_resolution(app.status_message)) return;
                   app.status_message =
                       answer ? fmt::format("{} → {}", head, *answer)
                              : fmt::format("Close ½ error: {}", answer.error().display());
                 };
               });
}

// Cancel all (K): every working order of the current account, after a
// second press.
void cancel_all(App& app) {
  const bool ibkr = app.broker_name == "ibkr";
  std::vector<Order> orders;
  orders.reserve(app.session_orders.size());
  app.session_orders.for_each(
      [&orders](const std::string&, const Order& o) { orders.push_back(o); });
  // TWS lists the orders of every account of the login, each naming its
  // account; the DXtrade platform sends one account's orders at a time.
  auto plan = trading::plan_cancel_all(
      orders, app.state.current_account_id(),
      [&app](const Order& o) {
        return !is_terminal_status(o.status) && app.cancels_in_flight.count(order_identity(o)) == 0;
      },
      !ibkr);
  if (!plan) {
    app.status_message = plan.error();
    return;
  }
  if (!app.confirm.confirm("K " + plan->account, std::chrono::steady_clock::now())) {
    app.status_message = plan->prompt;
    return;
  }
  for (const auto& key : plan->order_keys) app.cancels_in_flight.insert(key);
  app.status_message =
      fmt::format("Cancelling {} orders on {}…", plan->order_keys.size(), plan->account);
  send_command(
      app, Lane::Cancels,
      [handle = app.handle, account = plan->account, keys = plan->order_keys]() -> CommandAnswer {
        std::size_t done = 0;
        std::string first_error;
        for (const auto& key : keys) {
          auto answer = handle->cancel_order(account, key);
          if (answer) {
            ++done;
          } else if (first_error.empty()) {
            first_error = answer.error().display();
          }
        }
        return [done, first_error, account, keys](App& app) {
          for (const auto& key : keys) {
            if (auto it = app.cancels_in_flight.find(key); it != app.cancels_in_flight.end())
              app.cancels_in_flight.erase(it);
          }
          app.status_message =
              first_error.empty()
                  ? fmt::format("Cancelling {} orders on {}", done, account)
                  : fmt::format("Cancelling {} of {} orders on {}; cancel error: {}", done,
                                keys.size(), account, first_error);
        };
      });
}

// Flatten (F): every open position of the current account, after a second
// press. Each close is the broker's close of a whole position (on IBKR a
// marketable limit on the position's own contract, through the guards).
void flatten(App& app) {
  auto plan = trading::plan_flatten(app.state.positions, app.state.current_account_id());
  if (!plan) {
    app.status_message = plan.error();
    return;
  }
  if (!app.confirm.confirm("F " + plan->account, std::chrono::steady_clock::now())) {
    app.status_message = plan->prompt;
    return;
  }
  std::size_t sent = 0;
  for (const auto& p : plan->positions) {
    const std::string symbol = p.symbol.value_or(position_identity(p));
    if (symbol.empty() || app.close_holds.held(symbol)) continue;
    app.close_holds.hold(symbol, p.quantity.value_or(0.0));
    send_close(app, position_identity(p), symbol);
    ++sent;
  }
  app.status_message = fmt::format("Flattening {} positions on {}…", sent, plan->account);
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
      close_hotkey(app, symbol, hotkey.key_text);
      break;
    case HotkeyAction::CloseHalf:
      close_half_hotkey(app, symbol);
      break;
  }
}

void refresh(App& app) {
  const std::string account = app.state.current_account_id().value_or("");
  // r is the key the "No quote … press r" refusal names: it asks for the
  // active symbol's quote again.
  if (app.active_symbol) subscribe_symbol(app, *app.active_symbol, true);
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
          if (*orders) admit(app, event::Orders{account, std::move(**orders)});
          app.status_message = "Refreshed";
        };
  });
}

void close_selected_position(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  app.positions_selection.follow(app.positions_table, position_row_keys(app));
  const auto index = app.positions_table.selected;
  if (!index || *index >= app.state.positions.size()) {
    app.status_message = "No position selected — use ↑↓ to select";
    return;
  }
  const Position& p = app.state.positions[*index];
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
  const Position chosen = p;
  close_whole(app, chosen, symbol, "x");
}

void cancel_selected_order(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  // The order selected by its identity, wherever updates have moved it.
  app.orders_selection.follow(app.orders_table, app.session_orders);
  const auto& selected = app.orders_selection.key();
  const Order* chosen = selected ? app.session_orders.find(*selected) : nullptr;
  if (chosen == nullptr) {
    app.status_message = "No order selected — use ↑↓ to select";
    return;
  }
  const Order& order = *chosen;
  if (is_terminal_status(order.status)) {
    app.status_message = fmt::format("Order already {}", *order.status);
    return;
  }
  const std::string account = app.state.current_account_id().value_or("");
  // The session holds only orders with an identity, and its key is that.
  const std::string key = *selected;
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
  // An open popup takes every key, those it has no use for too.
  if (!app.popup.is_open()) return normal_key(app, key);
  app.popup.key(app, key);
  return KeyOutcome::Continue;
}

namespace {

// Letters of the key map that trade or open a ticket: with Ctrl or Alt held
// they are other keys and do nothing.
bool plain_letter(const term::KeyEvent& key, char32_t letter) {
  return key.code.is_char(letter) && (key.modifiers & (term::CONTROL | term::ALT)) == 0;
}

}  // namespace

KeyOutcome normal_key(App& app, const term::KeyEvent& key) {
  const bool connected = app.handle != nullptr;
  const term::KeyCode code = key.code;
  // Ctrl+C quits, as in most terminal programs: in raw mode the terminal
  // delivers it as a key, not as SIGINT, and a newcomer reaches for it first.
  if (code.is_char(U'c') && (key.modifiers & term::CONTROL) != 0) return KeyOutcome::Quit;
  // Pasted text is never a key press: outside a text field it is dropped.
  if (code == term::Key::Paste) {
    app.status_message = "Pasted text ignored — paste into a field of the order form";
    return KeyOutcome::Continue;
  }
  // Every key goes past the repeat filter, so it knows the last key; only
  // the keys that trade are dropped when they repeat it too soon.
  const bool repeated = app.repeat.is_repeat(key, std::chrono::steady_clock::now());
  const Hotkey* hotkey = nullptr;
  const bool x = plain_letter(key, U'x');
  const bool cancel_all_key = plain_letter(key, U'K');
  const bool flatten_key = plain_letter(key, U'F');
  const bool map_key = code == term::Key::Up || code == term::Key::Down || code == term::Key::Tab ||
                       code == term::Key::Esc || code.is_char(U'k') || code.is_char(U'j') ||
                       code.is_char(U'a') || code.is_char(U'b') || code.is_char(U's') ||
                       code.is_char(U'c') || code.is_char(U'd') || code.is_char(U'q') ||
                       code.is_char(U'r') || code.is_char(U'x') || code.is_char(U'?') ||
                       code.is_char(U'm') || code.is_char(U'g') || cancel_all_key || flatten_key;
  if (!map_key && connected) hotkey = find_hotkey(app.hotkeys, key);
  const bool trading = x || cancel_all_key || flatten_key || hotkey != nullptr;
  if (trading && repeated) {
    debug_line(fmt::format("repeated key dropped: {}\n", term::describe(key)));
    return KeyOutcome::Continue;
  }
  // A second press confirms only when nothing else came between.
  const bool confirming = (x && app.focus == Focus::PositionsTable) || cancel_all_key ||
                          flatten_key || (hotkey && hotkey->action == HotkeyAction::ClosePosition);
  if (!confirming) app.confirm.reset();

  if (code == term::Key::Up || code.is_char(U'k')) {
    move_selection(app, false);
  } else if (code == term::Key::Down || code.is_char(U'j')) {
    move_selection(app, true);
  } else if (code == term::Key::Tab) {
    switch_focus(app);
  } else if (code == term::Key::Esc) {
    app.popup.open(ConfigEditor::from_config(app.config));
  } else if (code.is_char(U'a')) {
    open_account_switcher(app);
  } else if (plain_letter(key, U'b')) {
    open_order_entry(app, OrderSide::Buy);
  } else if (plain_letter(key, U's')) {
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
  } else if (x) {
    if (app.focus == Focus::PositionsTable) {
      close_selected_position(app);
    } else {
      cancel_selected_order(app);
    }
  } else if (cancel_all_key || flatten_key) {
    if (!connected) {
      app.status_message = "Not connected";
    } else if (cancel_all_key) {
      cancel_all(app);
    } else {
      flatten(app);
    }
  } else if (code.is_char(U'?')) {
    app.popup.open(HelpOverlay{});
  } else if (code.is_char(U'm')) {
    app.popup.open(MessageLogOverlay{});
  } else if (code.is_char(U'g')) {
    app.popup.open(ChartOverlay{});
  } else if (hotkey) {
    // A copy: the binding may not outlive a change of the configuration.
    const Hotkey chosen = *hotkey;
    run_hotkey(app, chosen);
  }
  return KeyOutcome::Continue;
}

}  // namespace quorell::tui
