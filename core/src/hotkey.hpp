// The hotkey bindings' two texts read once, when the configuration loads:
// the action name as a typed action, and the key text ("Shift+!", "Alt+1",
// "Ctrl+X", "Space", "Enter", "Up"...) as a key and its modifiers. A
// binding whose action or key cannot be read is a configuration error, so
// the program never meets one at a key press.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace quorell {

// Adding an action: a new enumerator here, its name in hotkey.cpp, and the
// compiler points at every switch that must handle it.
enum class HotkeyAction { LimitBuy, LimitSell, ClosePosition, CloseHalf };

// "limit_buy", "limit_sell", "close_position", "close_half"; nullopt for
// any other text (names are case-sensitive).
std::optional<HotkeyAction> parse_hotkey_action(std::string_view text);
std::string_view hotkey_action_name(HotkeyAction action);
// The names of every action, for error messages: "`limit_buy`, ...".
std::string_view hotkey_action_names();

// The key a binding names.
enum class HotkeyKeyName { Char, Enter, Esc, Tab, Backspace, Up, Down, Left, Right };

struct HotkeyKey {
  HotkeyKeyName name = HotkeyKeyName::Char;
  // The character for Char (one ASCII character; Space is ' ').
  char32_t character = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
};

// "Mod+Mod+Key": modifiers Shift, Ctrl and Alt (case-sensitive; other
// modifier names are ignored), then one ASCII character or one of Enter,
// Esc, Tab, Backspace, Up, Down, Left, Right, Space. nullopt when the key
// part names no key this program binds (e.g. "F5", "é", "").
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text);

}  // namespace quorell
