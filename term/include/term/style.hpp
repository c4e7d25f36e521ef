// Colours and text styles of terminal cells. A Style is a patch: only the
// fields it sets change a cell, so a row style, a highlight and a span style
// can be laid over each other. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace term {

// Reset is the terminal's own default colour ("none"); the others are the 16
// named colours every terminal supports.
enum class Color : std::uint8_t {
  Reset,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<bool> bold;

  constexpr Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style with_bg(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style with_bold(bool on = true) const {
    Style s = *this;
    s.bold = on;
    return s;
  }
  // This style with every field that `over` sets replaced by `over`'s value.
  constexpr Style patch(const Style& over) const {
    Style s = *this;
    if (over.fg) s.fg = over.fg;
    if (over.bg) s.bg = over.bg;
    if (over.bold) s.bold = over.bold;
    return s;
  }

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

// Shorthands that read like the screen descriptions: fg(Color::Red).with_bold().
constexpr Style fg(Color c) { return Style{}.with_fg(c); }
constexpr Style bg(Color c) { return Style{}.with_bg(c); }
constexpr Style bold() { return Style{}.with_bold(); }

// The name of a colour ("DarkGray"), for test messages and debugging.
const char* color_name(Color c);

}  // namespace term
