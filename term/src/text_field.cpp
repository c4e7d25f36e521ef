// Editing and drawing a one-line UTF-8 text field.
#include "term/text_field.hpp"

#include "term/width.hpp"

namespace term {

void TextField::set_text(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
}

std::size_t TextField::next_boundary(std::size_t pos) const {
  if (pos >= text_.size()) return text_.size();
  std::size_t len = 1;
  decode_utf8(text_, pos, len);
  return pos + len;
}

std::size_t TextField::previous_boundary(std::size_t pos) const {
  // Walking from the start with the decoder's own lengths gives the same
  // boundaries as moving right, also over bytes that are not UTF-8 (where
  // stepping back over continuation bytes would swallow a character before
  // them). Fields are one short line, so the walk costs nothing.
  std::size_t at = 0;
  for (std::size_t next = next_boundary(at); next < pos; next = next_boundary(at)) at = next;
  return pos == 0 ? 0 : at;
}

void TextField::insert(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  std::string bytes;
  append_utf8(bytes, c);
  text_.insert(cursor_, bytes);
  cursor_ += bytes.size();
}

void TextField::erase_before() {
  if (cursor_ == 0) return;
  const std::size_t from = previous_boundary(cursor_);
  text_.erase(from, cursor_ - from);
  cursor_ = from;
}

void TextField::erase_after() {
  if (cursor_ >= text_.size()) return;
  text_.erase(cursor_, next_boundary(cursor_) - cursor_);
}

void TextField::move_left() { cursor_ = previous_boundary(cursor_); }

void TextField::move_right() { cursor_ = next_boundary(cursor_); }

std::string TextField::with_cursor() const {
  std::string shown;
  shown.reserve(text_.size() + 3);
  shown.append(text_, 0, cursor_);
  shown += CURSOR_BLOCK;
  shown.append(text_, cursor_, std::string::npos);
  return shown;
}

void TextField::render(Rect area, Buffer& buf, const Style& style, bool focused) const {
  if (area.is_empty()) return;
  if (!focused) {
    buf.set_stringn(area.x, area.y, text_, area.width, style);
    return;
  }
  // The characters dropped at the front: as few as let the text up to the
  // cursor and the block fit.
  std::size_t start = 0;
  const std::size_t block = display_width(CURSOR_BLOCK);
  while (start < cursor_ &&
         display_width(std::string_view(text_).substr(start, cursor_ - start)) + block >
             area.width) {
    start = next_boundary(start);
  }
  std::string shown(text_, start, cursor_ - start);
  shown += CURSOR_BLOCK;
  shown.append(text_, cursor_, std::string::npos);
  buf.set_stringn(area.x, area.y, shown, area.width, style);
}

}  // namespace term
