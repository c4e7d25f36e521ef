// Where a Terminal's bytes go. FdBackend writes to a file descriptor (the
// real terminal); TestBackend records every byte and keeps a screen grid by
// interpreting the control sequences the Terminal emits, so tests can check
// both the bytes and what a terminal would show.
// One thread at a time (the UI thread in the program).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"
#include "term/error.hpp"
#include "term/rect.hpp"

namespace term {

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The terminal's size in cells.
  virtual Result<Size> size() = 0;
  // Queues bytes; they reach the terminal at flush() at the latest.
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

// Writes to `fd` (not owned) and asks it for its size with TIOCGWINSZ.
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}
  Result<Size> size() override;
  Result<void> write(std::string_view bytes) override;
  Result<void> flush() override;

 private:
  int fd_;
  std::string pending_;
};

// An in-memory terminal. It understands what Terminal writes: cursor
// position (ESC[{row};{col}H), SGR (ESC[...m with 0, 1, 22, 30-37, 39, 40-47,
// 49, 90-97, 100-107), erase display (ESC[2J), cursor show/hide (ESC[?25h /
// ESC[?25l) and the alternate screen (ESC[?1049h / ESC[?1049l); printable
// UTF-8 is written at the cursor, which then moves by the glyph's width.
// Any other byte sequence is recorded in unknown_sequences().
class TestBackend final : public Backend {
 public:
  TestBackend(std::uint16_t width, std::uint16_t height);

  Result<Size> size() override { return Size{screen_.area().width, screen_.area().height}; }
  Result<void> write(std::string_view bytes) override;
  Result<void> flush() override { return {}; }

  // Simulates the user resizing the terminal window (the grid is blanked).
  void resize(std::uint16_t width, std::uint16_t height);

  // Every byte written since construction or since take_output().
  const std::string& output() const { return output_; }
  std::string take_output();

  // What the screen shows; styles are kept in the cells.
  const Buffer& screen() const { return screen_; }
  std::vector<std::string> screen_lines() const { return buffer_lines(screen_); }
  bool cursor_hidden() const { return cursor_hidden_; }
  const std::vector<std::string>& unknown_sequences() const { return unknown_; }

 private:
  void apply_csi(std::string_view params, char final_byte);
  void put_glyph(std::string_view glyph);

  Buffer screen_;
  std::string output_;
  std::string partial_;  // an escape sequence or UTF-8 character cut by a write boundary
  std::uint16_t cx_ = 0;
  std::uint16_t cy_ = 0;
  Cell pen_{};
  bool cursor_hidden_ = false;
  std::vector<std::string> unknown_;
};

}  // namespace term
