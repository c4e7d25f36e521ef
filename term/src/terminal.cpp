// The two-buffer terminal: frame rendering, the byte diff and resize handling.
#include "term/terminal.hpp"

#include <utility>

#include "term/tty.hpp"
#include "term/width.hpp"

namespace term {
namespace {

// The digits come out lowest first and are then pushed in reverse. The do loop runs at least once,
// so 0 gives "0". The buffer holds 8 digits; the largest number passed here is a 16-bit coordinate
// plus one.
void append_number(std::string& out, unsigned n) {
  char digits[8];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && len < 8);
  while (len > 0) out.push_back(digits[--len]);
}

// SGR colour numbers: the eight base colours, then their bright forms.
unsigned color_code(Color c, bool background) {
  // Background codes lie 10 above the foreground ones and bright colours 60 above the base ones:
  // LightRed is 30 + 60 + 1 = 91 as text and 101 as background. Reset maps to 39 or 49, the
  // terminal's default colour.
  const unsigned base = background ? 40 : 30;
  switch (c) {
    case Color::Reset:
      return base + 9;
    case Color::Black:
      return base + 0;
    case Color::Red:
      return base + 1;
    case Color::Green:
      return base + 2;
    case Color::Yellow:
      return base + 3;
    case Color::Blue:
      return base + 4;
    case Color::Magenta:
      return base + 5;
    case Color::Cyan:
      return base + 6;
    case Color::Gray:
      return base + 7;
    case Color::DarkGray:
      return base + 60 + 0;
    case Color::LightRed:
      return base + 60 + 1;
    case Color::LightGreen:
      return base + 60 + 2;
    case Color::LightYellow:
      return base + 60 + 3;
    case Color::LightBlue:
      return base + 60 + 4;
    case Color::LightMagenta:
      return base + 60 + 5;
    case Color::LightCyan:
      return base + 60 + 6;
    case Color::White:
      return base + 60 + 7;
  }
  return base + 9;
}

// The style the terminal will have after the bytes written so far. A fresh pen is the default
// style, which is also what the closing reset in `write_diff` returns to.
struct Pen {
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;
  bool is_default() const { return fg == Color::Reset && bg == Color::Reset && !bold; }
};

// Changes the terminal's current style from `pen` to the cell's, naming only
// the attributes that differ.
void switch_style(std::string& out, Pen& pen, const Cell& cell) {
  if (pen.fg == cell.fg && pen.bg == cell.bg && pen.bold == cell.bold) return;
  out += "\x1b[";
  bool first = true;
  const auto param = [&](unsigned n) {
    if (!first) out.push_back(';');
    first = false;
    append_number(out, n);
  };
  // 22 is the code that turns bold off without touching the colours. Going from the default pen to
  // bold red text writes "\x1b[1;31m"; the unchanged background is not named.
  if (pen.bold != cell.bold) param(cell.bold ? 1 : 22);
  if (pen.fg != cell.fg) param(color_code(cell.fg, false));
  if (pen.bg != cell.bg) param(color_code(cell.bg, true));
  out.push_back('m');
  pen = Pen{cell.fg, cell.bg, cell.bold};
}

// Only the first code point decides the width; combining marks stored after it in the same cell
// take no room of their own.
int symbol_width(const std::string& symbol) {
  if (symbol.empty()) return 0;
  std::size_t len;
  return char_width(decode_utf8(symbol, 0, len));
}

}  // namespace

// Both buffers must cover the same area, because one index walks the two cell arrays row by row.
// `draw` ensures this by resizing both together.
void write_diff(const Buffer& previous, const Buffer& next, std::string& out) {
  const Rect a = next.area();
  const auto& prev_cells = previous.content();
  const auto& next_cells = next.content();
  // Every frame starts and ends in the default style, and with the cursor in
  // an unknown place (nothing guarantees where the last frame left it).
  Pen pen;
  // No cell has a negative position, so the first changed cell always gets an explicit cursor
  // move.
  long cx = -1;
  long cy = -1;
  std::size_t i = 0;
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    // The index advances in the loop header, so cells skipped with `continue` are still counted.
    for (std::uint16_t x = a.x; x < a.right(); ++x, ++i) {
      const Cell& cell = next_cells[i];
      // A covered cell is drawn by the two-cell glyph to its left.
      if (cell.symbol.empty() || cell == prev_cells[i]) continue;
      // The move is left out when the last glyph already put the cursor here. After a two-cell
      // glyph at x = 4, `cx` is 6: the covered cell 5 is skipped and a change at 6 follows on
      // directly.
      if (cx != x || cy != y) {
        out += "\x1b[";
        // Terminal rows and columns count from 1, buffer coordinates from 0.
        append_number(out, static_cast<unsigned>(y) + 1);
        out.push_back(';');
        append_number(out, static_cast<unsigned>(x) + 1);
        out.push_back('H');
      }
      switch_style(out, pen, cell);
      out += cell.symbol;
      cx = x + symbol_width(cell.symbol);
      cy = y;
    }
  }
  if (!pen.is_default()) out += "\x1b[0m";
}

Terminal::Terminal(std::unique_ptr<Backend> backend, Rect area)
    : backend_(std::move(backend)), front_(area), back_(area) {}

Terminal::Terminal(Terminal&& o) noexcept
    : backend_(std::move(o.backend_)),
      front_(std::move(o.front_)),
      back_(std::move(o.back_)),
      cursor_hidden_(o.cursor_hidden_),
      needs_clear_(o.needs_clear_),
      last_frame_bytes_(o.last_frame_bytes_) {
  // The moved-from object no longer has a backend, so it must not believe it still has a cursor to
  // show.
  o.cursor_hidden_ = false;
}

Terminal& Terminal::operator=(Terminal&& o) noexcept {
  if (this != &o) {
    // The old backend is about to be replaced, so its cursor has to be shown now. The result is
    // dropped because an assignment has no way to report it.
    if (cursor_hidden_ && backend_) (void)show_cursor();
    backend_ = std::move(o.backend_);
    front_ = std::move(o.front_);
    back_ = std::move(o.back_);
    cursor_hidden_ = o.cursor_hidden_;
    needs_clear_ = o.needs_clear_;
    last_frame_bytes_ = o.last_frame_bytes_;
    o.cursor_hidden_ = false;
  }
  return *this;
}

Terminal::~Terminal() {
  if (cursor_hidden_ && backend_) (void)show_cursor();
}

Result<Terminal> Terminal::create(std::unique_ptr<Backend> backend) {
  if (!backend) return fail("terminal: no backend");
  auto size = backend->size();
  if (!size) return tl::unexpected(size.error());
  return Terminal(std::move(backend), Rect{0, 0, size->width, size->height});
}

Result<void> Terminal::show_cursor() {
  if (!cursor_hidden_) return {};
  // Cleared before the write, so a failed attempt is reported once and not repeated by the
  // destructor.
  cursor_hidden_ = false;
  if (auto w = backend_->write(SHOW_CURSOR); !w) return w;
  return backend_->flush();
}

Result<void> Terminal::clear() {
  // The screen is about to be blank, so the front buffer has to be blank too; otherwise the next
  // diff would skip cells it believes are still shown. If the write or flush fails, `needs_clear_`
  // makes `draw` erase again.
  front_.reset();
  needs_clear_ = false;
  if (auto w = backend_->write("\x1b[2J"); !w) {
    needs_clear_ = true;
    return w;
  }
  if (auto f = backend_->flush(); !f) {
    needs_clear_ = true;
    return f;
  }
  return {};
}

// Draws one frame: `render` fills the back buffer, the difference from the front buffer is sent in
// one write, and the two are swapped once that succeeds. The front buffer thus holds the last
// frame that was written successfully, or blanks after a clear.
Result<void> Terminal::draw(const std::function<void(Frame&)>& render) {
  auto size = backend_->size();
  if (!size) return tl::unexpected(size.error());
  out_.clear();
  const Rect area{0, 0, size->width, size->height};
  if (!(area == front_.area())) {
    front_.resize(area);
    back_.resize(area);
    needs_clear_ = true;
  }
  if (needs_clear_) {
    front_.reset();
    out_ += "\x1b[2J";
  }
  // After a swap this buffer holds an older frame. It is blanked, so `render` must draw everything
  // it wants shown each time, not just what changed.
  back_.reset();
  Frame frame(back_);
  render(frame);
  if (!cursor_hidden_) out_ += HIDE_CURSOR;
  write_diff(front_, back_, out_);
  // Set before the write, so it also counts the bytes of a frame that then fails.
  last_frame_bytes_ = out_.size();
  if (!out_.empty()) {
    auto w = backend_->write(out_);
    if (w) w = backend_->flush();
    if (!w) {
      // What reached the screen is unknown: start from a clean screen next time.
      needs_clear_ = true;
      return w;
    }
  }
  // Set only after a successful write, so a failed first frame sends the hide sequence again.
  cursor_hidden_ = true;
  needs_clear_ = false;
  std::swap(front_, back_);
  return {};
}

}  // namespace term
