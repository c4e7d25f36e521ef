// The open popup: at most one at a time, drawn over the main screen, and
// while one is open it takes every key. Each popup is a component: its own
// state, a key handler that says what it made of the key (PopupKey) and a
// drawing. Adding a popup is its component plus one line in `Any`; the
// compiler then checks that it has both halves.
//
// A popup's key handler never opens or closes popups itself (it lives inside
// this holder): it answers Close and the holder closes it afterwards.
//
// Thread rules: user-interface thread only.
#pragma once

#include <concepts>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "account_switcher.hpp"
#include "config_editor.hpp"
#include "order_entry.hpp"
#include "overlays.hpp"
#include "popup_key.hpp"

namespace quorell::tui {

struct App;

template <typename P>
concept PopupComponent = requires(P& popup, const P& shown, App& app, const App& seen,
                                  const term::KeyEvent& key, term::Buffer& buf, term::Rect area) {
  { popup.key(app, key) } -> std::same_as<PopupKey>;
  { shown.draw(buf, area, seen) } -> std::same_as<void>;
};

class OpenPopup {
 public:
  // Every popup of the program; monostate is "none open".
  using Any = std::variant<std::monostate, OrderEntry, ConfigEditor, AccountSwitcher, HelpOverlay,
                           MessageLogOverlay, ChartOverlay>;

  bool is_open() const { return !std::holds_alternative<std::monostate>(popup_); }
  template <PopupComponent P>
  bool is() const {
    return std::holds_alternative<P>(popup_);
  }
  // The open popup when it is a P, else nullptr.
  template <PopupComponent P>
  P* as() {
    return std::get_if<P>(&popup_);
  }
  template <PopupComponent P>
  const P* as() const {
    return std::get_if<P>(&popup_);
  }

  // Opens `popup` in place of any open one.
  template <PopupComponent P>
  P& open(P popup) {
    return popup_.template emplace<P>(std::move(popup));
  }
  void close() { popup_.template emplace<std::monostate>(); }

  // Hands the key to the open popup and closes it when it answers Close.
  // Ignored when none is open.
  PopupKey key(App& app, const term::KeyEvent& key);

  // Draws the open popup over the whole screen `area` (nothing when none).
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;

  friend bool operator==(const OpenPopup&, const OpenPopup&) = default;

 private:
  Any popup_;
};

}  // namespace quorell::tui
