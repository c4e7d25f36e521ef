// The configuration editor popup: broker choice, connection settings,
// credentials, account, live-trading permission and debug log, saved to the
// configuration file the program loaded and to the credential store.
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

#include "config.hpp"

namespace quorell::tui {

struct App;

struct ConfigEditor {
  std::string url;
  std::string username;
  std::string password;
  std::string gateway;
  std::string client_id;
  std::string account;
  std::string debug_log;
  std::string error;
  BrokerType broker = BrokerType::DxTrade;
  bool allow_live = false;
  // 0 Broker, 1 URL, 2 Username, 3 Password, 4 Gateway, 5 Client ID,
  // 6 Account, 7 Allow live, 8 Debug log.
  int field = 0;

  // Fills the editor from the configuration and the credential store (an
  // unreadable store gives empty credentials, without a message).
  static ConfigEditor from_config(const Config& config);
};

// On the Broker field flips the broker, on Allow live flips the flag; any
// other field is left alone.
void toggle_cfg_field(ConfigEditor& editor);
void toggle_cfg_field(App& app);

// The field Tab (or Shift+Tab when `backwards`) moves to; the fields of the
// broker not chosen are skipped.
int next_config_field(int field, BrokerType broker, bool backwards);

// The Client ID text as a signed 32-bit number: digits with at most one "+"
// or "-" in front. Anything else, or a number out of range, is no client id.
std::optional<int32_t> parse_client_id(std::string_view text);

// Key presses while the editor is open. Enter saves: IBKR settings or the
// DXtrade URL plus the credentials, then the file the program loaded.
void config_editor_key(App& app, const term::KeyEvent& key);

// A field's value as drawn: the focused one followed by the cursor block,
// black on white and bold; the others padded to 42 cells, white.
term::Span render_config_editor(std::string_view value, int index, int focused_field);

// Draws the editor over the whole screen `area`.
void draw_config_editor(term::Buffer& buf, term::Rect area, const App& app);

}  // namespace quorell::tui
