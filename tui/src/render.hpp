// The main screen of quorell-tui, drawn from App once per turn of the loop:
// header, metrics box, quote line with the hotkey legend, the positions and
// orders tables, the status line, and the open popup over everything.
//
// Thread rules: user-interface thread only (it reads App and moves the
// tables' scroll offsets).
#pragma once

#include <optional>
#include <string>
#include <term/buffer.hpp>
#include <term/rect.hpp>
#include <term/style.hpp>
#include <utility>

namespace quorell::tui {

struct App;

// "12.34", or "--" when absent.
std::string fmt(std::optional<double> value);

// The value with two decimals, green when >= 0 and red otherwise (so NaN is
// red); "--" in dark grey when absent.
std::pair<std::string, term::Color> fmt_colored(std::optional<double> value);

// Draws the whole screen into buf over area.
void render(term::Buffer& buf, term::Rect area, App& app);

}  // namespace quorell::tui
