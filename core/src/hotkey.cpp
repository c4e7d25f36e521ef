// The hotkey action names and the key grammar.
#include "hotkey.hpp"

#include <utility>
#include <vector>

namespace quorell {

namespace {

// Read by parse_hotkey_action only. hotkey_action_name and hotkey_action_names spell the same
// names again, so a new action has to be added in all three places.
constexpr std::pair<std::string_view, HotkeyAction> ACTIONS[] = {
    {"limit_buy", HotkeyAction::LimitBuy},
    {"limit_sell", HotkeyAction::LimitSell},
    {"close_position", HotkeyAction::ClosePosition},
    {"close_half", HotkeyAction::CloseHalf},
};

}  // namespace

std::optional<HotkeyAction> parse_hotkey_action(std::string_view text) {
  for (const auto& [name, action] : ACTIONS) {
    if (name == text) return action;
  }
  return std::nullopt;
}

std::string_view hotkey_action_name(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::LimitBuy:
      return "limit_buy";
    case HotkeyAction::LimitSell:
      return "limit_sell";
    case HotkeyAction::ClosePosition:
      return "close_position";
    case HotkeyAction::CloseHalf:
      return "close_half";
  }
  return "";
}

std::string_view hotkey_action_names() {
  return "`limit_buy`, `limit_sell`, `close_position` or `close_half`";
}

// Splits the text at each '+': the last part is the key, those before it are modifiers.
// "Ctrl+Shift+X" gives ctrl, shift and the character 'X'. An empty text or one ending in '+'
// leaves an empty key part and gives nullopt.
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      // Pushed even when empty, so parts holds at least one entry and parts.back() below is valid.
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  HotkeyKey key;
  // Stops before the last part, so "Shift" alone is tried as a key name and refused.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Shift") {
      key.shift = true;
    } else if (parts[i] == "Ctrl") {
      key.ctrl = true;
    } else if (parts[i] == "Alt") {
      key.alt = true;
    }
  }
  const std::string_view name = parts.back();
  if (name.size() == 1) {
    const auto byte = static_cast<unsigned char>(name[0]);
    // A lone byte past ASCII is a piece of a multi-byte character, not a key.
    if (byte >= 0x80) return std::nullopt;
    // Case is kept and shift is not derived from it: "X" gives 'X' with shift false.
    key.character = byte;
    return key;
  }
  static constexpr std::pair<std::string_view, HotkeyKeyName> NAMED[] = {
      {"Enter", HotkeyKeyName::Enter}, {"Esc", HotkeyKeyName::Esc},
      {"Tab", HotkeyKeyName::Tab},     {"Backspace", HotkeyKeyName::Backspace},
      {"Up", HotkeyKeyName::Up},       {"Down", HotkeyKeyName::Down},
      {"Left", HotkeyKeyName::Left},   {"Right", HotkeyKeyName::Right},
  };
  for (const auto& [n, k] : NAMED) {
    if (name == n) {
      key.name = k;
      return key;
    }
  }
  if (name == "Space") {
    // The name stays Char, so "Space" and a literal blank give the same key.
    key.character = U' ';
    return key;
  }
  return std::nullopt;
}

}  // namespace quorell
