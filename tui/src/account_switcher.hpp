// The account switcher popup: lists the broker's accounts and switches the
// connection to the chosen one.
//
// Thread rules: user-interface thread only.
#pragma once

#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>

namespace quorell::tui {

struct App;

// Key presses while the switcher is open.
void account_switcher_key(App& app, const term::KeyEvent& key);

// Draws the switcher over the whole screen `area`.
void draw_account_switcher(term::Buffer& buf, term::Rect area, const App& app);

}  // namespace quorell::tui
