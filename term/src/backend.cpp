// The file-descriptor back end and the in-memory terminal used by tests.
#include "term/backend.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "term/tty.hpp"
#include "term/width.hpp"

namespace term {

// Turns terminal output bytes into either real output or an in-memory picture of the screen. The
// descriptor back end queues bytes in pending_ until flush() hands them on in one go. The test
// back end works as a small terminal: write() splits the stream into glyphs and escape sequences,
// apply_csi() moves the cursor (cx_, cy_) and changes the current style (pen_), and put_glyph()
// stamps that style and the glyph into screen_. A sequence cut off at the end of a write waits in
// partial_ for the next one. Input it does not model is collected in unknown_.
Result<Size> FdBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return tl::unexpected(system_error("TIOCGWINSZ", errno));
  return Size{ws.ws_col, ws.ws_row};
}

Result<void> FdBackend::write(std::string_view bytes) {
  pending_.append(bytes);
  return {};
}

Result<void> FdBackend::flush() {
  if (pending_.empty()) return {};
  auto r = write_all(fd_, pending_);
  // The queue is emptied even when write_all fails, so a later flush does not send the same bytes
  // again.
  pending_.clear();
  return r;
}

TestBackend::TestBackend(std::uint16_t width, std::uint16_t height)
    : screen_(Rect{0, 0, width, height}) {}

// The old content is dropped and the cursor goes home, while the pen and any unfinished sequence
// are kept.
void TestBackend::resize(std::uint16_t width, std::uint16_t height) {
  screen_.resize(Rect{0, 0, width, height});
  cx_ = 0;
  cy_ = 0;
}

std::string TestBackend::take_output() {
  std::string out;
  out.swap(output_);
  return out;
}

namespace {

// `n` is the SGR number less its base (30 for foreground, 40 for background), so the bright range
// starts at 60: 31 gives 1, Red; 94 gives 64, LightBlue; 107 gives 67, White.
Color sgr_color(unsigned n) {
  static constexpr Color BASE[8] = {Color::Black, Color::Red,     Color::Green, Color::Yellow,
                                    Color::Blue,  Color::Magenta, Color::Cyan,  Color::Gray};
  static constexpr Color BRIGHT[8] = {Color::DarkGray,    Color::LightRed,  Color::LightGreen,
                                      Color::LightYellow, Color::LightBlue, Color::LightMagenta,
                                      Color::LightCyan,   Color::White};
  return n >= 60 ? BRIGHT[(n - 60) % 8] : BASE[n % 8];
}

}  // namespace

void TestBackend::put_glyph(std::string_view glyph) {
  std::size_t len;
  const int w = char_width(decode_utf8(glyph, 0, len));
  const Rect a = screen_.area();
  if (w == 0) {
    // A zero-width character joins the cell left of the cursor and does not move the cursor.
    if (cx_ > 0 && cx_ - 1 < a.width && cy_ < a.height)
      screen_.at(cx_ - 1, cy_).symbol.append(glyph);
    return;
  }
  // There is no wrapping. A glyph that does not fit is not drawn, yet the cursor still advances:
  // at column 79 of 80, a two-cell glyph leaves cx_ at 81.
  if (cx_ + w <= a.width && cy_ < a.height) {
    Cell& c = screen_.at(cx_, cy_);
    c = pen_;
    c.symbol.assign(glyph);
    if (w == 2) {
      Cell& covered = screen_.at(cx_ + 1, cy_);
      covered = pen_;
      // An empty symbol marks the right half of a two-cell glyph, the same convention
      // Buffer::set_stringn uses, so the two grids can be compared.
      covered.symbol.clear();
    }
  }
  cx_ = static_cast<std::uint16_t>(cx_ + w);
}

void TestBackend::apply_csi(std::string_view params, char final_byte) {
  // Splits at ';' and reads a missing number as 0: "1;;31" gives 1, 0, 31, and an empty string
  // gives a single 0, which makes a bare ESC[m a style reset.
  const auto numbers = [](std::string_view p) {
    std::vector<unsigned> out;
    unsigned cur = 0;
    bool any = false;
    for (char ch : p) {
      if (ch == ';') {
        out.push_back(any ? cur : 0);
        cur = 0;
        any = false;
      } else if (ch >= '0' && ch <= '9') {
        cur = cur * 10 + static_cast<unsigned>(ch - '0');
        any = true;
      }
    }
    out.push_back(any ? cur : 0);
    return out;
  };
  const std::string seq = "\x1b[" + std::string(params) + final_byte;
  if (!params.empty() && params[0] == '?') {
    if (params == "?25" && final_byte == 'h') {
      cursor_hidden_ = false;
    } else if (params == "?25" && final_byte == 'l') {
      cursor_hidden_ = true;
    } else if (params == "?1049") {
      // Entering or leaving the alternate screen: this backend has one
      // screen, so there is nothing to switch.
    } else {
      unknown_.push_back(seq);
    }
    return;
  }
  switch (final_byte) {
    case 'H': {
      const auto n = numbers(params);
      // Positions on the wire count from 1, and a missing or zero one means 1: "5;10" puts the
      // cursor at cy_ 4, cx_ 9.
      const unsigned row = n.size() > 0 && n[0] > 0 ? n[0] : 1;
      const unsigned col = n.size() > 1 && n[1] > 0 ? n[1] : 1;
      cy_ = static_cast<std::uint16_t>(row - 1);
      cx_ = static_cast<std::uint16_t>(col - 1);
      return;
    }
    case 'J':
      if (params == "2") {
        const Rect a = screen_.area();
        for (std::uint16_t y = 0; y < a.height; ++y) {
          for (std::uint16_t x = 0; x < a.width; ++x) {
            Cell& c = screen_.at(x, y);
            c.reset();
            // Erased cells take the pen's background, so a clear sent while a background colour is
            // set paints the screen in it.
            c.bg = pen_.bg;
          }
        }
        return;
      }
      break;
    case 'm':
      for (unsigned n : numbers(params)) {
        if (n == 0) {
          pen_ = Cell{};
        } else if (n == 1) {
          pen_.bold = true;
        } else if (n == 22) {
          pen_.bold = false;
        } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
          pen_.fg = sgr_color(n - 30);
        } else if (n == 39) {
          pen_.fg = Color::Reset;
        } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
          pen_.bg = sgr_color(n - 40);
        } else if (n == 49) {
          pen_.bg = Color::Reset;
        } else {
          // The whole sequence is recorded, but its other parameters still take effect: "1;4" sets
          // bold and is also listed as unknown.
          unknown_.push_back(seq);
        }
      }
      return;
    default:
      break;
  }
  unknown_.push_back(seq);
}

Result<void> TestBackend::write(std::string_view bytes) {
  output_.append(bytes);
  // What the last write left unfinished goes in front, so a sequence may be split between writes
  // at any byte.
  std::string data = partial_ + std::string(bytes);
  partial_.clear();
  std::size_t i = 0;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == 0x1b) {
      if (i + 1 >= data.size()) {
        partial_ = data.substr(i);
        break;
      }
      if (data[i + 1] != '[') {
        unknown_.push_back(data.substr(i, 2));
        i += 2;
        continue;
      }
      // Parameters run up to the first byte in 0x40..0x7e, which is the final byte: ESC[2J gives
      // the parameters "2" and the final byte 'J'.
      std::size_t j = i + 2;
      while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) ++j;
      if (j >= data.size()) {
        partial_ = data.substr(i);
        break;
      }
      apply_csi(std::string_view(data).substr(i + 2, j - i - 2), data[j]);
      i = j + 1;
      continue;
    }
    if (b < 0x20) {
      unknown_.emplace_back(1, static_cast<char>(b));
      ++i;
      continue;
    }
    // The lead byte tells how many bytes to wait for: if a write ends after the first two bytes of
    // "▌" (E2 96 8C), they stay in partial_. The step forward uses the length decode_utf8 reports
    // instead, which is 1 for malformed input.
    std::size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    if (i + need > data.size()) {
      partial_ = data.substr(i);
      break;
    }
    std::size_t len;
    decode_utf8(data, i, len);
    put_glyph(std::string_view(data).substr(i, len));
    i += len;
  }
  return {};
}

}  // namespace term
