// The account switcher popup.
#include "account_switcher.hpp"

#include "app.hpp"

namespace quorell::tui {

// FIXME: listing, choosing and switching accounts; for now the popup can
// only be left with Esc.
void account_switcher_key(App& app, const term::KeyEvent& key) {
  if (key.code == term::Key::Esc) app.mode = Mode::Normal;
}

void draw_account_switcher(term::Buffer&, term::Rect, const App&) {}

}  // namespace quorell::tui
