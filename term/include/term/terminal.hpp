// The double-buffered full screen. draw() lets the caller render a frame
// into the back buffer, then writes to the Backend only the cells that differ
// from what is on the screen (a cursor move where the next changed cell is
// not where the cursor already is, an SGR sequence only where the style
// changes), and swaps the buffers. A frame in which nothing changed writes no
// bytes at all. The terminal's size is asked for on every draw; when it
// changed, both buffers take the new size and the screen is cleared.
// The cursor is hidden by the first draw and shown again when the Terminal
// is destroyed.
// Only the UI thread may use a Terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "term/backend.hpp"
#include "term/buffer.hpp"
#include "term/error.hpp"
#include "term/rect.hpp"

namespace term {

// What a draw callback renders into: the back buffer, which covers the
// whole screen and starts blank on every frame.
class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}

  Rect area() const { return buffer_.area(); }
  Buffer& buffer() { return buffer_; }

 private:
  Buffer& buffer_;
};

class Terminal {
 public:
  // Takes the backend and asks it for the screen size.
  static Result<Terminal> create(std::unique_ptr<Backend> backend);

  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Shows the cursor again if a draw hid it (errors are ignored: nothing
  // could report them).
  ~Terminal();

  // Renders one frame with `render` and writes the difference. A backend
  // failure (size, write) is returned; the frame is then not on screen.
  Result<void> draw(const std::function<void(Frame&)>& render);

  // Erases the screen and forgets what was on it, so the next draw writes
  // every cell that is not blank.
  Result<void> clear();

  // Shows the cursor now (the destructor then does nothing more).
  Result<void> show_cursor();

  Backend& backend() { return *backend_; }
  // The screen size as of the last draw (or creation).
  Rect size() const { return front_.area(); }
  // What is on the screen after the last draw.
  const Buffer& current_buffer() const { return front_; }
  // Bytes written by the last draw (0 for an unchanged frame).
  std::size_t last_frame_bytes() const { return last_frame_bytes_; }

 private:
  explicit Terminal(std::unique_ptr<Backend> backend, Rect area);

  std::unique_ptr<Backend> backend_;
  Buffer front_;
  Buffer back_;
  bool cursor_hidden_ = false;
  // The screen's content is unknown (after a resize or a failed write).
  bool needs_clear_ = false;
  std::size_t last_frame_bytes_ = 0;
  std::string out_;
};

// Appends to `out` the bytes that turn the screen showing `previous` into
// `next` (both of the same area), as Terminal::draw writes them: the changed
// cells, with a cursor move before each run of changed cells and SGR
// sequences where the style changes, and a style reset at the end. Appends
// nothing when the buffers are equal.
void write_diff(const Buffer& previous, const Buffer& next, std::string& out);

}  // namespace term
