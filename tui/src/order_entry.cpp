// The order-entry form.
#include "order_entry.hpp"

#include "app.hpp"

namespace quorell::tui {

// FIXME: typing, validation, sending and drawing of the form; for now the
// form can only be left with Esc.
void order_entry_key(App& app, const term::KeyEvent& key) {
  if (key.code == term::Key::Esc) app.mode = Mode::Normal;
}

void draw_order_entry(term::Buffer&, term::Rect, const App&) {}

}  // namespace quorell::tui
