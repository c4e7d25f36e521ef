// Display widths of code points and UTF-8 decoding for the cell buffer.
#include "term/width.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace term {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Combining marks and zero-width characters: drawn on the previous cell.
constexpr std::array<Range, 12> ZERO_WIDTH = {{
    {0x0300, 0x036F},
    {0x0483, 0x0489},
    {0x0591, 0x05BD},
    {0x0610, 0x061A},
    {0x064B, 0x065F},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
}};

// East Asian wide and full-width characters, and the emoji blocks.
constexpr std::array<Range, 14> WIDE = {{
    {0x1100, 0x115F},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
}};

// The ranges must be in ascending order without overlaps, because the search stops at the first
// one that starts above `c`. For 0x0400 in `ZERO_WIDTH`, the first range ends too early and the
// second starts at 0x0483, so the answer is already no. An entry added out of order could be
// missed.
template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
  for (const auto& [lo, hi] : ranges) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // A shortcut for common text: neither table has an entry below 0x300, so lowering a table's
  // start means changing this bound too.
  if (c < 0x300) return 1;
  if (in_ranges(ZERO_WIDTH, c)) return 0;
  if (in_ranges(WIDE, c)) return 2;
  return 1;
}

// `pos` must lie inside `text`. `len` is set on every path: the full length for a valid sequence,
// and 1 for a bad one, so callers move on by at least one byte and try again at the next. The
// bytes E2 82 AC start with 0x2, grow to 0x82 and then to 0x20AC, with `len` 3.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len) {
  constexpr char32_t REPLACEMENT = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return REPLACEMENT;
  }
  // `pos + need` is the index of the last byte the sequence needs, so a sequence cut off by the
  // end of the text is not read past it.
  if (pos + need >= text.size()) return REPLACEMENT;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return REPLACEMENT;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are not text.
  static constexpr char32_t MIN_FOR_LENGTH[4] = {0, 0x80, 0x800, 0x10000};
  // C0 80, for instance, decodes to 0, which is below the 0x80 minimum for two bytes.
  if (cp < MIN_FOR_LENGTH[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return REPLACEMENT;
  }
  len = need + 1;
  return cp;
}

// The reverse of `decode_utf8`: 0xE9 becomes C3 A9. Surrogates and values above 0x10FFFF are not
// checked here; `TextField::insert` filters them out before calling.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Adds up single code points, so emoji joined by a zero-width joiner count separately: two wide
// ones and the joiner give 2 + 0 + 2 = 4.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len;
    width += static_cast<std::size_t>(char_width(decode_utf8(text, pos, len)));
    pos += len;
  }
  return width;
}

}  // namespace term
