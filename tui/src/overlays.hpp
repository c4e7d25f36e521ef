// The read-only overlays drawn over the main screen: help (every key, every
// configured hotkey and its action, the guards in force), the message log
// (the last status messages with their times) and the chart (the active
// symbol's recent prices and the session's realised P&L). Any key closes
// them. Popup components (see popup.hpp).
//
// Thread rules: user-interface thread only.
#pragma once

#include <string>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>
#include <vector>

#include "popup_key.hpp"

namespace quorell::tui {

struct App;

// The help overlay's text, one entry per line.
std::vector<std::string> help_lines(const App& app);

// The message log's lines, newest first: "HH:MM:SS  text" in local time.
std::vector<std::string> message_log_lines(const App& app);

// What the overlays share: any key closes them.
struct ReadOnlyOverlay {
  PopupKey key(App&, const term::KeyEvent&) { return PopupKey::Close; }
  friend bool operator==(const ReadOnlyOverlay&, const ReadOnlyOverlay&) = default;
};

struct HelpOverlay : ReadOnlyOverlay {
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;
};

struct MessageLogOverlay : ReadOnlyOverlay {
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;
};

struct ChartOverlay : ReadOnlyOverlay {
  void draw(term::Buffer& buf, term::Rect area, const App& app) const;
};

}  // namespace quorell::tui
