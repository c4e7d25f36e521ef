// The configuration editor popup: broker choice, connection settings,
// credentials, account, live-trading permission and debug log.
//
// Thread rules: user-interface thread only.
#pragma once

#include <string>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>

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
  // unreadable store gives empty credentials).
  static ConfigEditor from_config(const Config& config);
};

// Key presses while the editor is open.
void config_editor_key(App& app, const term::KeyEvent& key);

// Draws the editor over the whole screen `area`.
void draw_config_editor(term::Buffer& buf, term::Rect area, const App& app);

}  // namespace quorell::tui
