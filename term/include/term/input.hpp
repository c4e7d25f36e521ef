// Keyboard input: the key events, a pure decoder that turns the bytes a
// terminal sends into key events, and a reader that polls a file descriptor.
//
// Decoding rules worth knowing:
//  - A printable character arrives as Char with the character exactly as
//    typed and no modifiers: '!' is Char('!'), 'A' is Char('A'); a legacy
//    terminal does not say whether Shift was held. The program's hotkeys
//    match "Shift+X" with and without the Shift bit for that reason.
//  - Terminals that report modifiers explicitly (CSI-u "ESC[97;5u", xterm's
//    "ESC[27;2;33~") give the bits they report; a Shift-ed lower-case ASCII
//    letter from them is given as the upper-case letter with SHIFT, as a
//    legacy terminal would type it.
//  - Ctrl+letter (0x01-0x1a) is Char(lower-case letter) with CONTROL, except
//    0x09 (Tab), 0x0a and 0x0d (Enter) and 0x08 (Backspace). 0x00 is
//    Ctrl+Space; 0x1c-0x1f are Ctrl+4 to Ctrl+7.
//  - ESC followed by a key in the same read is that key with ALT (the
//    terminal sends both bytes at once for Alt held with a key). An ESC that
//    arrived alone is Esc: a key in a later read is that key alone, so Esc
//    and then 1 is never Alt+1. Only '[' and 'O' in a later read continue an
//    escape sequence the terminal split. A lone ESC (and an unfinished
//    escape sequence) waits for more bytes; timeout() ends the wait: ESC
//    becomes Esc, "ESC [" becomes Alt+'[', "ESC O" Alt+'O'.
//  - Modifiers from CSI parameters (ESC[1;2A is Shift+Up); the ":kind"
//    sub-parameter gives press (1), repeat (2) or release (3).
//  - A bracketed paste (ESC[200~ text ESC[201~, sent once the program asked
//    for it with ESC[?2004h) is one Paste event carrying the text, never
//    keys, however many reads it takes; the wait for its end has no time
//    limit. Text beyond PASTE_LIMIT bytes is dropped.
//  - Mouse and focus sequences and unknown sequences are consumed and
//    produce no key.
// The decoder is pure (any thread, one at a time per instance); the reader
// belongs to the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/error.hpp"

namespace term {

enum class Key : std::uint8_t {
  Null,
  Char,
  F,
  Enter,
  Esc,
  Tab,
  BackTab,
  Backspace,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  // A bracketed paste; the text is in KeyEvent::text.
  Paste,
};

struct KeyCode {
  Key key = Key::Null;
  // The character for Key::Char, the number (1-12 or more) for Key::F.
  char32_t value = 0;

  constexpr KeyCode() = default;
  constexpr KeyCode(Key k) : key(k) {}  // NOLINT: named keys read naturally as codes
  static constexpr KeyCode character(char32_t c) { return KeyCode(Key::Char, c); }
  static constexpr KeyCode function(unsigned n) { return KeyCode(Key::F, n); }

  constexpr bool is_char() const { return key == Key::Char; }
  constexpr bool is_char(char32_t c) const { return key == Key::Char && value == c; }

  friend constexpr bool operator==(const KeyCode&, const KeyCode&) = default;

 private:
  constexpr KeyCode(Key k, char32_t v) : key(k), value(v) {}
};

// Modifier bits. The first three are the ones key bindings name; the others
// are carried when a terminal reports them.
using Modifiers = std::uint8_t;
inline constexpr Modifiers NONE = 0;
inline constexpr Modifiers SHIFT = 1;
inline constexpr Modifiers CONTROL = 2;
inline constexpr Modifiers ALT = 4;
inline constexpr Modifiers SUPER = 8;
inline constexpr Modifiers HYPER = 16;
inline constexpr Modifiers META = 32;

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code{};
  Modifiers modifiers = NONE;
  KeyKind kind = KeyKind::Press;
  // The pasted text (UTF-8 as the terminal sent it) of a Key::Paste event;
  // empty for every other key.
  std::string text{};

  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A readable form such as "Ctrl+Char('c')" or "Shift+Up (release)".
std::string describe(const KeyEvent& event);

class KeyDecoder {
 public:
  // The most text one Paste event carries.
  static constexpr std::size_t PASTE_LIMIT = 1 << 16;

  // Consumes bytes and returns every key they complete, in order. Bytes of an
  // unfinished sequence are kept for the next call.
  std::vector<KeyEvent> feed(std::string_view bytes);
  // No byte came within the escape wait: resolves what is pending (see the
  // rules above) and returns it.
  std::vector<KeyEvent> timeout();
  // True when bytes of an unfinished sequence are waiting for the escape
  // wait. An open paste is not pending: it waits for the terminal's end
  // marker, not for a time-out.
  bool pending() const { return !pending_.empty() && !in_paste_; }

 private:
  std::vector<KeyEvent> decode(bool at_end);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

// Waits up to `timeout` for `fd` to become readable. An interrupted wait
// (a signal arrived) returns false, so the caller's loop can look at
// exit_signal() at once.
Result<bool> poll_input(int fd, std::chrono::milliseconds timeout);

// Keys from a terminal file descriptor (not owned). The reader may also be
// given wake descriptors (not owned, never read): one that becomes readable
// ends a wait at once, so a thread can wait for keys without a time-out and
// still be stopped, or hear of a signal.
class InputReader {
 public:
  // How long a lone ESC waits for the rest of a sequence.
  static constexpr std::chrono::milliseconds ESCAPE_WAIT{30};

  explicit InputReader(int fd, std::vector<int> wake_fds = {})
      : fd_(fd), wake_fds_(std::move(wake_fds)) {}

  // The next key, waiting at most `timeout` for one; nothing when the time
  // ran out (or a signal interrupted the wait, or a wake descriptor is
  // readable). A read failure or the end of input is an error.
  Result<std::optional<KeyEvent>> read_key(std::chrono::milliseconds timeout);
  // The same without a time-out: nothing only when a signal interrupted the
  // wait or a wake descriptor is readable.
  Result<std::optional<KeyEvent>> read_key();

 private:
  Result<std::optional<KeyEvent>> read_key_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd_;
  std::vector<int> wake_fds_;
  KeyDecoder decoder_;
  std::deque<KeyEvent> ready_;
};

}  // namespace term
