// Key presses of the normal mode (no popup open): selection and focus,
// connecting, refreshing, closing positions, cancelling orders, opening the
// popups, quitting, and the configurable hotkeys that trade the active
// symbol with one key stroke. Also the number texts the status lines use.
//
// Thread rules: user-interface thread only. Broker calls are commands for
// the session's broker worker: the handler says what is under way and the
// answer, back through the inbox, says how it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <term/input.hpp>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "hotkey.hpp"

namespace quorell::tui {

struct App;

enum class KeyOutcome { Continue, Quit };

// Hands a key press to the open popup, or to normal_key when none is open;
// Quit ends the program.
KeyOutcome handle_key(App& app, const term::KeyEvent& key);

// Handles one key press of the normal mode; Quit ends the program.
KeyOutcome normal_key(App& app, const term::KeyEvent& key);

// A binding's key text parsed: the key and the modifier set it names.
struct HotkeySpec {
  term::KeyCode code;
  term::Modifiers modifiers = term::NONE;
  friend bool operator==(const HotkeySpec&, const HotkeySpec&) = default;
};

// "Shift+!", "Alt+1", "Ctrl+X", "Space", "Enter"...: nullopt when the key
// part names no key this program binds (e.g. "F5", "é", "").
std::optional<HotkeySpec> parse_hotkey(std::string_view text);

// Whether a press fires a binding: the same key, and the binding's modifiers
// equal the press's, with or without Shift added to the press (a terminal
// sends a typed '!' without saying Shift was held).
bool hotkey_matches(const HotkeySpec& spec, const term::KeyEvent& key);

// A binding read once: its key and its action typed.
struct Hotkey {
  std::string key_text;
  HotkeySpec spec;
  HotkeyAction action = HotkeyAction::LimitBuy;
  std::optional<double> quantity;
  std::optional<double> price_offset;
};

// The bindings the program acts on, in file order. A loaded configuration
// holds only readable bindings; any other is left out here.
std::vector<Hotkey> compile_hotkeys(const std::vector<HotkeyBinding>& bindings);

// The first binding (in file order) that the press fires.
const Hotkey* find_hotkey(const std::vector<Hotkey>& hotkeys, const term::KeyEvent& key);

// Runs a matched binding's action on the active symbol.
void run_hotkey(App& app, const Hotkey& hotkey);

// The legend's label of a binding: "buy×2", "sell×1", "½close", "close".
std::string hotkey_label(const Hotkey& hotkey);

// The reference price for an order in `symbol` plus the offset: the ask when
// buying, the bid when selling, else the last trade; nullopt without a quote
// or without any of those prices. The sum is rounded to a millionth so no
// floating-point noise reaches the broker.
std::optional<double> get_limit_price(const App& app, const std::string& symbol, bool is_buy,
                                      std::optional<double> offset);

// Sends a placement on the worker; the status line shows `head` with
// " → Sending…" until the answer replaces it with "{head} → {answer}" or
// "{error_head} error: {text}".
void send_order(App& app, OrderRequest request, std::string head, std::string error_head);
// Sends a position close on the worker ("Closing {symbol}…", then
// "Closing {symbol}" or "Close error: {text}").
void send_close(App& app, const std::string& position_id, const std::string& symbol);

// The r key: re-reads positions and orders and asks for today's order history.
void refresh(App& app);
// The x key with focus on the positions table.
void close_selected_position(App& app);
// The x key with focus on the orders table.
void cancel_selected_order(App& app);

// The shortest decimal text that reads back to the same value, never in
// exponent form, without a fraction for whole values: 100, 1.5, 0.25.
std::string number_text(double value);
// Exactly two decimals: 150.00.
std::string fixed2(double value);
// A quantity as a whole number of shares: truncated toward zero, saturated
// at the 64-bit limits, 0 for not-a-number.
std::int64_t whole_quantity(double value);

}  // namespace quorell::tui
