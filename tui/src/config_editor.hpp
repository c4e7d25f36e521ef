// The configuration editor popup: broker choice, connection settings,
// credentials, account, live-trading permission and debug log, saved to the
// configuration file the program loaded and to the credential store. A
// popup component (see popup.hpp).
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
#include <term/text.hpp>
#include <term/text_field.hpp>

#include "config.hpp"
#include "popup_key.hpp"

namespace quorell::tui {

struct App;

struct ConfigEditor {
  term::TextField url;
  term::TextField username;
  term::TextField password;
  term::TextField gateway;
  term::TextField client_id;
  term::TextField account;
  term::TextField debug_log;
  std::string error;
  BrokerType broker = BrokerType::DxTrade;
  bool allow_live = false;
  // 0 Broker, 1 URL, 2 Username, 3 Password, 4 Gateway, 5 Client ID,
  // 6 Account, 7 Allow live, 8 Debug log.
  int field = 0;

  // Fills the editor from the configuration and the credential store (an
  // unreadable store gives empty credentials, without a message).
  static ConfigEditor from_config(const Config& config);

  // Key presses while the editor is open. Enter saves (IBKR settings or the
  // DXtrade URL plus the credentials, then the file the program loaded) and
  // closes the editor when that worked; Esc closes it without saving.
  PopupKey key(App& app, const term::KeyEvent& key);
  // Draws the editor over the whole screen `area`.
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;

  friend bool operator==(const ConfigEditor&, const ConfigEditor&) = default;
};

// On the Broker field flips the broker, on Allow live flips the flag; any
// other field is left alone.
void toggle_cfg_field(ConfigEditor& editor);

// The field Tab (or Shift+Tab when `backwards`) moves to; the fields of the
// broker not chosen are skipped.
int next_config_field(int field, BrokerType broker, bool backwards);

// The Client ID text as a signed 32-bit number: digits with at most one "+"
// or "-" in front. Anything else, or a number out of range, is no client id.
std::optional<int32_t> parse_client_id(std::string_view text);

// A field's value as drawn: the focused one with the cursor block at its
// cursor (after the text), black on white and bold; the others padded to 42
// cells, white.
term::Span render_config_editor(const term::TextField& value, int index, int focused_field);

}  // namespace quorell::tui
