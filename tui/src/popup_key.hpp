// What a popup made of a key press: the answer every popup's key handler
// gives, so the one place that holds the open popup can close it.
//
// Thread rules: user-interface thread only.
#pragma once

namespace quorell::tui {

enum class PopupKey {
  // The key means nothing here; the popup is unchanged.
  Ignored,
  // The popup took the key (edited, moved, sent a command) and stays open.
  Used,
  // The popup is done: it is closed and the main screen takes the keys again.
  Close,
};

}  // namespace quorell::tui
