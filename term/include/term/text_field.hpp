// One line of editable text, as a form's field holds it: UTF-8 in a string
// and a cursor that always sits on a character boundary. Every edit works on
// whole characters (never a part of one), so text typed into the field stays
// valid UTF-8; bytes that are not UTF-8 (text set from elsewhere) count as
// one character each.
//
// Drawn, the focused field shows the cursor block "▌" at the cursor: at the
// end of the text that is the text followed by "▌".
//
// A value type; one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "term/buffer.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"

namespace term {

class TextField {
 public:
  TextField() = default;
  // The text, with the cursor after its last character.
  explicit TextField(std::string text) : text_(std::move(text)), cursor_(text_.size()) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The cursor as a byte offset into text(): 0 before the first character,
  // text().size() after the last.
  std::size_t cursor() const { return cursor_; }
  bool cursor_at_end() const { return cursor_ == text_.size(); }

  // Replaces the text; the cursor goes after its last character.
  void set_text(std::string text);
  void clear() { set_text({}); }

  // Inserts `c` at the cursor and moves the cursor past it. A value that is
  // no Unicode scalar value (a surrogate, past U+10FFFF) is not inserted.
  void insert(char32_t c);
  // Backspace: removes the character before the cursor; nothing at the start.
  void erase_before();
  // Delete: removes the character after the cursor; nothing at the end.
  void erase_after();

  // One character left or right; nothing at the ends.
  void move_left();
  void move_right();
  void move_home() { cursor_ = 0; }
  void move_end() { cursor_ = text_.size(); }

  // The text with the cursor block "▌" at the cursor.
  std::string with_cursor() const;

  // Draws the field on the first row of `area` in `style`: the text, with
  // the cursor block when focused. A focused text too wide for the area
  // loses characters at the front so the cursor stays in sight; an
  // unfocused one is cut at the right edge.
  void render(Rect area, Buffer& buf, const Style& style, bool focused) const;

  friend bool operator==(const TextField&, const TextField&) = default;

 private:
  // The boundary of the character before `pos` (0 at the start).
  std::size_t previous_boundary(std::size_t pos) const;
  // The boundary after the character at `pos` (size at the end).
  std::size_t next_boundary(std::size_t pos) const;

  std::string text_;
  std::size_t cursor_ = 0;
};

// The cursor block drawn at a focused field's cursor.
inline constexpr const char* CURSOR_BLOCK = "▌";

}  // namespace term
