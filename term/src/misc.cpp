// Small shared pieces: colour names, system error texts, span and line widths.
#include <string>
#include <system_error>

#include "term/error.hpp"
#include "term/style.hpp"
#include "term/text.hpp"
#include "term/width.hpp"

namespace term {

// Callers pass errno as an argument, and the result names the failed step first: step "write"
// gives "write: " followed by the system's text for `err`.
Error system_error(const char* step, int err) {
  // strerror may share one buffer between threads; the category's message
  // is built on strerror_r.
  return Error{std::string(step) + ": " + std::system_category().message(err)};
}

// The switch has no default, so a value that matches no case leaves it and gets "?". Every result
// is a string literal, so callers may keep the pointer.
const char* color_name(Color c) {
  switch (c) {
    case Color::Reset:
      return "Reset";
    case Color::Black:
      return "Black";
    case Color::Red:
      return "Red";
    case Color::Green:
      return "Green";
    case Color::Yellow:
      return "Yellow";
    case Color::Blue:
      return "Blue";
    case Color::Magenta:
      return "Magenta";
    case Color::Cyan:
      return "Cyan";
    case Color::Gray:
      return "Gray";
    case Color::DarkGray:
      return "DarkGray";
    case Color::LightRed:
      return "LightRed";
    case Color::LightGreen:
      return "LightGreen";
    case Color::LightYellow:
      return "LightYellow";
    case Color::LightBlue:
      return "LightBlue";
    case Color::LightMagenta:
      return "LightMagenta";
    case Color::LightCyan:
      return "LightCyan";
    case Color::White:
      return "White";
  }
  return "?";
}

std::size_t Span::width() const { return display_width(content); }

// Each span is measured on its own, so a UTF-8 character split between two spans counts as broken
// bytes: the two halves of "é" give 1 + 1 cells, not 1.
std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += s.width();
  return w;
}

// Joins the contents with nothing between them; styles and alignment are left out.
std::string Line::text() const {
  std::string t;
  for (const auto& s : spans) t += s.content;
  return t;
}

}  // namespace term
