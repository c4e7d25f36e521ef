// The account switcher popup: opening it on the current account, moving the
// selection, switching the broker connection to the chosen account behind
// the live-account guard, and drawing the list. User-interface thread only.
#include "account_switcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <term/layout.hpp>
#include <term/widgets.hpp>

#include "app.hpp"
#include "diagnostics.hpp"
#include "render.hpp"

namespace quorell::tui {
namespace {

// Enter: whether the switcher is done (the switch was sent).
bool switch_to(App& app, std::size_t selected) {
  // The row is only an index, so it is checked against the list as it stands now, before the
  // account is read.
  if (!app.handle || selected >= app.state.accounts.size()) return false;
  const Account account = app.state.accounts[selected];

  // Only an account the broker marks as paper money may be traded without
  // allow_live; an unknown flag counts as live.
  if (!app.config.account.allow_live && account.paper_money != true) {
    app.status_message =
        fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id);
    return false;
  }

  app.status_message = fmt::format("Switching to {}…", account.id);
  // The job runs on the worker thread, or at once when commands run inline, so it must not touch
  // App. It captures its own id and a shared handle, which stays alive even if a disconnect drops
  // the app's reference meanwhile.
  send_command(app, Lane::Orders, [handle = app.handle, id = account.id]() -> CommandAnswer {
    auto switched = handle->switch_account(id);
    // The history is asked for only once the switch has succeeded, from New York midnight until
    // now. If that request fails it is only logged, and the switch still counts.
    if (switched) {
      const auto [start, end] = today_order_range_ms();
      if (auto history = handle->request_order_history(start, end); !history) {
        debug_line(fmt::format("request_order_history after switch failed: {}\n",
                               history.error().display()));
      }
    }
    // This answer is applied back on the user-interface thread, where App may be changed. After a
    // disconnect its generation is out of date and it is dropped unapplied.
    return [switched = std::move(switched), id](App& app) {
      if (!switched) {
        app.status_message = fmt::format("Switch error: {}", switched.error().display());
        return;
      }
      // The session's orders left when the state moved to the account.
      app.status_message = fmt::format("Switching to {}", id);
    };
  });
  // True means sent, not switched: a later failure reaches the status line after the popup has
  // closed.
  return true;
}

}  // namespace

// The switcher stores a row index rather than an account id; if the list shrinks while it is open,
// clamp_selections pulls the index back to the last row.
void open_account_switcher(App& app) {
  if (!app.handle) {
    app.status_message = "Not connected";
    return;
  }
  if (app.state.accounts.empty()) {
    app.status_message = "No accounts available";
    return;
  }
  AccountSwitcher switcher;
  if (auto current = app.state.current_account_id()) {
    for (std::size_t i = 0; i < app.state.accounts.size(); ++i) {
      if (app.state.accounts[i].id == *current) {
        switcher.selected = i;
        break;
      }
    }
  }
  app.popup.open(switcher);
}

PopupKey AccountSwitcher::key(App& app, const term::KeyEvent& key) {
  const std::size_t count = app.state.accounts.size();
  const auto& code = key.code;
  if (code.key == term::Key::Up || code.is_char(U'k')) {
    // With no accounts the step below would wrap around below zero, and the one for Down would
    // divide by zero.
    if (count == 0) return PopupKey::Ignored;
    // Wraps at the top: with 3 accounts, row 0 becomes 3 - 1 = 2, and row 2 becomes 1.
    selected = (selected == 0 ? count : selected) - 1;
  } else if (code.key == term::Key::Down || code.is_char(U'j')) {
    if (count == 0) return PopupKey::Ignored;
    selected = (selected + 1) % count;
  } else if (code.key == term::Key::Esc || code.is_char(U'q')) {
    return PopupKey::Close;
  } else if (code.key == term::Key::Enter) {
    if (!app.handle || selected >= count) return PopupKey::Ignored;
    // A blocked live account leaves the popup open, so another account can be chosen.
    return switch_to(app, selected) ? PopupKey::Close : PopupKey::Used;
  } else {
    return PopupKey::Ignored;
  }
  return PopupKey::Used;
}

void AccountSwitcher::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  const auto& accounts = app.state.accounts;
  // Four extra rows hold the two borders, a blank row and the help line: 3 accounts want a height
  // of 7. Capping at the screen height also keeps the cast to 16 bits lossless.
  const std::size_t wanted_height = std::min<std::size_t>(area.height, accounts.size() + 4);
  const term::Rect popup = term::popup_rect(std::min<uint16_t>(area.width, 50),
                                            static_cast<uint16_t>(wanted_height), area);
  term::Clear{}.render(popup, buf);
  const term::Block block = term::Block::bordered().title(term::Line(" Switch Account "));
  block.render(popup, buf);
  const term::Rect inner = block.inner(popup);
  // Must come before the row count below, where a height of 0 minus 1 would wrap to a huge number.
  if (inner.is_empty()) return;

  const std::optional<std::string> current = app.state.current_account_id();
  // The list does not scroll: the help line keeps the last row.
  const std::size_t rows = std::min<std::size_t>(accounts.size(), inner.height - 1u);
  for (std::size_t i = 0; i < rows; ++i) {
    const Account& account = accounts[i];
    const bool is_current = current && *current == account.id;
    // An unknown paper flag shows as LIVE, in step with the guard in switch_to.
    const std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", account.id,
                                         account.account_code.value_or(account.id),
                                         account.paper_money == true ? "PAPER" : "LIVE");
    term::Style style = term::fg(term::Color::White);
    // The selection's colours win over the current account's bold; the dot still marks the current
    // account when both fall on one row.
    if (i == selected) {
      style = term::fg(term::Color::Black).with_bg(term::Color::Cyan).with_bold();
    } else if (is_current) {
      style = style.with_bold();
    }
    const auto y = static_cast<uint16_t>(inner.y + i);
    buf.set_stringn(inner.x, y, text, inner.width, style);
  }
  // With a single inner row no accounts are listed and this line alone is drawn.
  buf.set_stringn(inner.x, static_cast<uint16_t>(inner.bottom() - 1),
                  " ↑↓:select  Enter:switch  Esc:cancel", inner.width, term::fg(term::Color::Gray));
}

}  // namespace quorell::tui
