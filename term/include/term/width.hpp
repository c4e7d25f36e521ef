// Display width of text in terminal cells. Every glyph the screens use
// ("—", "…", "▌", "●", "½", "×", arrows, box drawing) is one cell; East Asian
// wide characters and emoji are two; combining marks and zero-width
// characters are none. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace term {

// The width of one code point: 0, 1 or 2.
int char_width(char32_t c);

// Decodes the code point at `text[pos]` and stores its byte length in `len`
// (at least 1). Malformed UTF-8 decodes as U+FFFD, one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// The number of cells `text` takes (control characters count as 0).
std::size_t display_width(std::string_view text);

}  // namespace term
