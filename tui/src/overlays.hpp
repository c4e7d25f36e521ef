// The read-only overlays drawn over the main screen: help (every key, every
// configured hotkey and its action, the guards in force), the message log
// (the last status messages with their times) and the chart (the active
// symbol's recent prices and the session's realised P&L). Any key closes
// them.
//
// Thread rules: user-interface thread only.
#pragma once

#include <string>
#include <term/buffer.hpp>
#include <term/input.hpp>
#include <term/rect.hpp>
#include <vector>

namespace quorell::tui {

struct App;

// The help overlay's text, one entry per line.
std::vector<std::string> help_lines(const App& app);

// The message log's lines, newest first: "HH:MM:SS  text" in local time.
std::vector<std::string> message_log_lines(const App& app);

void draw_help(term::Buffer& buf, term::Rect area, const App& app);
void draw_message_log(term::Buffer& buf, term::Rect area, const App& app);
void draw_chart(term::Buffer& buf, term::Rect area, const App& app);

// A key while an overlay is open: it closes the overlay.
void overlay_key(App& app, const term::KeyEvent& key);

}  // namespace quorell::tui
