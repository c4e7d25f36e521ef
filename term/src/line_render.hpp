// Internal: drawing one aligned line into one row, shared by the widgets.
#pragma once

#include "term/buffer.hpp"
#include "term/rect.hpp"
#include "term/text.hpp"

namespace term {

// Draws `line` in the first row of `row`, aligned by the line's own
// alignment or `fallback`, clipped at the row's right edge.
void render_line_in(Buffer& buf, Rect row, const Line& line, Alignment fallback);

}  // namespace term
