// Normal-mode keys: selection, focus, connect, disconnect and quit.
#include "keys.hpp"

#include "app.hpp"

namespace quorell::tui {

namespace {

std::size_t focused_rows(const App& app) {
  return app.focus == Focus::PositionsTable ? app.state.positions.size()
                                            : app.session_orders.size();
}

term::TableState& focused_table(App& app) {
  return app.focus == Focus::PositionsTable ? app.positions_table : app.orders_table;
}

}  // namespace

// FIXME: the full key map (accounts, order form, refresh, close, cancel,
// configuration editor and hotkeys) replaces this set of keys.
KeyOutcome normal_key(App& app, const term::KeyEvent& key) {
  const bool connected = app.handle != nullptr;
  const term::KeyCode code = key.code;
  if (code == term::Key::Up || code.is_char(U'k')) {
    std::size_t rows = focused_rows(app);
    if (rows == 0) return KeyOutcome::Continue;
    term::TableState& table = focused_table(app);
    table.selected = !table.selected || *table.selected == 0 ? rows - 1 : *table.selected - 1;
  } else if (code == term::Key::Down || code.is_char(U'j')) {
    std::size_t rows = focused_rows(app);
    if (rows == 0) return KeyOutcome::Continue;
    term::TableState& table = focused_table(app);
    table.selected = (table.selected.value_or(0) + 1) % rows;
  } else if (code == term::Key::Tab) {
    app.focus = app.focus == Focus::PositionsTable ? Focus::OrdersTable : Focus::PositionsTable;
    term::TableState& table = focused_table(app);
    if (focused_rows(app) > 0 && !table.selected) table.selected = 0;
  } else if (code.is_char(U'q')) {
    return KeyOutcome::Quit;
  } else if (code.is_char(U'c')) {
    if (!connected && !app.connecting)
      start_connect(app);
    else
      app.status_message = "Already connected — press d to disconnect";
  } else if (code.is_char(U'd')) {
    if (!connected && !app.connecting)
      app.status_message = "Not connected";
    else
      do_disconnect(app);
  }
  return KeyOutcome::Continue;
}

}  // namespace quorell::tui
