// The cell grid: writing clipped text, styles and resets, and the text dump
// used by tests.
#include "term/buffer.hpp"

#include <algorithm>
#include <string>

#include "term/text.hpp"
#include "term/width.hpp"

namespace term {

// Holds a grid of cells and writes clipped text, styles and blanks into it, then turns it into
// text for test messages. set_line() feeds its spans one by one to set_stringn(), whose returned
// column is where the next span starts. A two-cell glyph is stored as its symbol in the left cell
// and an empty symbol in the right one, and text writing repairs any such pair it cuts in half.
// buffer_lines() relies on that convention, and both describe functions compare its rows.
Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

// Returns the column after the last glyph written, or `x` unchanged when the start lies outside
// the area. A start left of the area draws nothing, rather than the part that would reach inside.
std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
  if (x < area_.x) return x;
  // The first column that may not be written: with a right edge of 10, x 8 and max_width 5 it is
  // min(10, 13) = 10. Capping max_width first keeps the sum from overflowing when a caller passes
  // a huge value for "no limit".
  const std::size_t limit = std::min<std::size_t>(
      area_.right(), std::size_t{x} + std::min<std::size_t>(max_width, 0xFFFF));
  std::size_t col = x;
  std::size_t last_written = SIZE_MAX;  // column of the last glyph written, for combining marks
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    const char32_t cp = decode_utf8(text, pos, len);
    const std::string_view glyph = text.substr(pos, len);
    pos += len;
    if (is_control(cp)) continue;
    const int w = char_width(cp);
    if (w == 0) {
      // A combining mark with no glyph before it in this call is dropped, even if an earlier span
      // ended just left of it.
      if (last_written != SIZE_MAX) {
        at(static_cast<std::uint16_t>(last_written), y).symbol.append(glyph);
      }
      continue;
    }
    // A two-cell glyph with one cell left ends the text; skipping it instead would let later
    // characters slide into its place.
    if (col + static_cast<std::size_t>(w) > limit) break;
    const auto cx = static_cast<std::uint16_t>(col);
    // Writing over half of a two-cell glyph breaks it: blank the other half.
    Cell& cell = at(cx, y);
    // An empty symbol means this cell is the right half of a glyph at cx - 1, which would
    // otherwise still claim both cells.
    if (cell.symbol.empty() && cx > area_.x) at(cx - 1, y).symbol.assign(1, ' ');
    // Only a one-cell glyph leaves the old right half behind; a two-cell glyph overwrites it
    // below.
    if (w == 1 && cx + 1 < area_.right() && display_width(cell.symbol) == 2) {
      at(cx + 1, y).symbol.assign(1, ' ');
    }
    cell.symbol.assign(glyph);
    cell.set_style(style);
    if (w == 2) {
      Cell& covered = at(cx + 1, y);
      // The new right half may land on the left half of another wide glyph: writing at 4 over a
      // glyph held in 5 and 6 must blank 6, or it would stay marked as covered.
      if (cx + 2 < area_.right() && display_width(covered.symbol) == 2) {
        at(cx + 2, y).symbol.assign(1, ' ');
      }
      covered.symbol.clear();
      covered.set_style(style);
    }
    last_written = col;
    col += static_cast<std::size_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

// The width budget shrinks by the columns each span really used: with max_width 10, "abc" leaves 7
// for the next span. The line's alignment is not applied here, so the caller must choose `x` to
// suit it.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::size_t max_width) {
  std::size_t left = max_width;
  std::uint16_t col = x;
  for (const auto& span : line.spans) {
    if (left == 0) break;
    const std::uint16_t next =
        set_stringn(col, y, span.content, left, line.style.patch(span.style));
    left -= std::min<std::size_t>(left, next - col);
    col = next;
  }
  return col;
}

void Buffer::set_style(Rect area, const Style& style) {
  // Clipping first keeps each index passed to at() inside the grid; with no overlap the result has
  // zero size and the loops do not run.
  const Rect r = area_.intersection(area);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).set_style(style);
  }
}

void Buffer::reset() {
  for (auto& c : cells_) c.reset();
}

void Buffer::reset_area(Rect area) {
  const Rect r = area_.intersection(area);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).reset();
  }
}

// Nothing is carried over from the old size: all cells become blank, even where the two areas
// overlap.
void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

std::vector<std::string> buffer_lines(const Buffer& buffer) {
  std::vector<std::string> lines;
  const Rect a = buffer.area();
  lines.reserve(a.height);
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    std::string line;
    // The covered half of a wide glyph adds nothing, so the glyph appears once and a row may hold
    // fewer characters than the area has columns.
    for (std::uint16_t x = a.x; x < a.right(); ++x) line += buffer.at(x, y).symbol;
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

std::string describe_cell(const Cell& c) {
  return "\"" + c.symbol + "\" fg=" + color_name(c.fg) + " bg=" + color_name(c.bg) +
         (c.bold ? " bold" : "");
}

}  // namespace

// Returns an empty string when the buffers are equal. `max_cells` limits only the cell list;
// differing rows are all printed. Rows are counted from the top of the area but cells carry their
// real coordinates: in an area starting at y 3, "row 0" holds the cells with y 3.
std::string describe_difference(const Buffer& expected, const Buffer& actual,
                                std::size_t max_cells) {
  std::string out;
  if (!(expected.area() == actual.area())) {
    const auto dim = [](const Rect& r) {
      return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " +
             std::to_string(r.x) + "," + std::to_string(r.y);
    };
    // Stops here because the comparisons below use the same coordinates in both buffers.
    return "areas differ: expected " + dim(expected.area()) + ", actual " + dim(actual.area());
  }
  const auto el = buffer_lines(expected);
  const auto al = buffer_lines(actual);
  for (std::size_t i = 0; i < el.size(); ++i) {
    if (el[i] != al[i]) {
      out += "row " + std::to_string(i) + ":\n  expected \"" + el[i] + "\"\n  actual   \"" + al[i] +
             "\"\n";
    }
  }
  std::size_t shown = 0;
  const Rect a = expected.area();
  for (std::uint16_t y = a.y; y < a.bottom() && shown < max_cells; ++y) {
    for (std::uint16_t x = a.x; x < a.right() && shown < max_cells; ++x) {
      const Cell& e = expected.at(x, y);
      const Cell& g = actual.at(x, y);
      if (!(e == g)) {
        out += "cell (" + std::to_string(x) + "," + std::to_string(y) + "): expected " +
               describe_cell(e) + ", actual " + describe_cell(g) + "\n";
        ++shown;
      }
    }
  }
  return out;
}

namespace {

// The result is a view into the caller's text, so that text must outlive it.
std::string_view without_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string describe_text_difference(std::string_view expected, const Buffer& actual) {
  // Lets a raw string literal begin its first row on the line below the opening quote.
  if (!expected.empty() && expected.front() == '\n') expected.remove_prefix(1);
  std::vector<std::string_view> want;
  while (!expected.empty()) {
    const std::size_t end = expected.find('\n');
    want.push_back(without_trailing_spaces(expected.substr(0, end)));
    // A closing newline adds no extra row: "a\nb\n" gives two rows, as the loop ends once nothing
    // is left.
    if (end == std::string_view::npos) break;
    expected.remove_prefix(end + 1);
  }
  const auto got = buffer_lines(actual);
  std::string out;
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string_view w = i < want.size() ? want[i] : std::string_view();
    const std::string_view g = i < got.size() ? without_trailing_spaces(got[i]) : "<none>";
    if (w != g) {
      out += "row " + std::to_string(i) + ":\n  expected \"" + std::string(w) +
             "\"\n  actual   \"" + std::string(g) + "\"\n";
    }
  }
  if (out.empty()) return out;
  out += "actual screen:\n";
  for (const auto& line : got) out += std::string(without_trailing_spaces(line)) + "\n";
  return out;
}

}  // namespace term
