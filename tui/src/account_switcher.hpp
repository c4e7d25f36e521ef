// The account switcher popup: lists the broker's accounts and switches the
// connection to the chosen one. A popup component (see popup.hpp).
//
// Thread rules: user-interface thread only.
#pragma once

#include <cstddef>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>

#include "popup_key.hpp"

namespace quorell::tui {

struct App;

struct AccountSwitcher {
  // The chosen row, an index into the state's accounts.
  std::size_t selected = 0;

  // Key presses while the switcher is open.
  PopupKey key(App& app, const term::KeyEvent& key);
  // Draws the switcher over the whole screen `area`.
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;

  friend bool operator==(const AccountSwitcher&, const AccountSwitcher&) = default;
};

// Opens the switcher (key a) on the current account's row, or on the first
// when the current account is not known. Without a connection or accounts
// it stays closed and the status line says why.
void open_account_switcher(App& app);

}  // namespace quorell::tui
