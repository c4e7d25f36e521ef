// The simple widgets: Block (a border with a title), Paragraph (lines of
// styled spans, no wrapping: lines are clipped at the right edge) and Clear
// (blanks an area, for popups drawn over the screen). Each renders into a
// Buffer inside the Rect it is given and never outside it.
// Pure rendering; one thread at a time per Buffer.
#pragma once

#include <optional>
#include <vector>

#include "term/buffer.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/text.hpp"

namespace term {

class Block {
 public:
  Block() = default;
  // A block with a border on all four sides.
  static Block bordered() {
    Block b;
    b.borders_ = true;
    return b;
  }

  Block& title(Line t) {
    title_ = std::move(t);
    return *this;
  }
  Block& border_style(Style s) {
    border_style_ = s;
    return *this;
  }
  // Laid over the whole area (border and inside) before anything is drawn.
  Block& style(Style s) {
    style_ = s;
    return *this;
  }

  // The area left inside the border (the whole area without borders).
  Rect inner(Rect area) const { return borders_ ? area.inner(1) : area; }

  // Draws the style, the border (corners ┌┐└┘, lines ─ and │) and the title on
  // the top border starting one cell in from the left corner, clipped so the
  // right corner stays; the title's spans are laid over the border style. A
  // block without borders draws its title on the area's
  // first row.
  void render(Rect area, Buffer& buf) const;

 private:
  bool borders_ = false;
  std::optional<Line> title_;
  Style border_style_{};
  Style style_{};
};

class Paragraph {
 public:
  Paragraph() = default;
  explicit Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
  explicit Paragraph(Line line) { lines_.push_back(std::move(line)); }

  Paragraph& block(Block b) {
    block_ = std::move(b);
    return *this;
  }
  // Laid over the whole area before the text.
  Paragraph& style(Style s) {
    style_ = s;
    return *this;
  }
  // Aligns every line that does not set its own alignment.
  Paragraph& alignment(Alignment a) {
    alignment_ = a;
    return *this;
  }

  // One line per row from the top of the (inner) area; extra lines are cut.
  void render(Rect area, Buffer& buf) const;

 private:
  std::vector<Line> lines_;
  std::optional<Block> block_;
  Style style_{};
  std::optional<Alignment> alignment_;
};

// Resets every cell of the area to blank and unstyled, so a popup does not
// inherit the glyphs and colours of the screen beneath it.
struct Clear {
  void render(Rect area, Buffer& buf) const { buf.reset_area(area); }
};

}  // namespace term
