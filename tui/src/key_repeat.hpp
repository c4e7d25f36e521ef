// Telling a held key's auto-repeat and a burst of identical keys from a
// trader's presses. A terminal repeats a held key every 25 to 50 ms and sends
// pasted or typed-ahead text in one burst; two deliberate presses of one key
// are further apart than the window (100 ms by default, `repeat_ms`). An
// identical key closer to the previous one than the window is a repeat, and
// every identical key, repeat or not, starts the window again, so a held key
// sends one order however long it is held. A terminal that reports key kinds
// marks its repeats itself: those are repeats whatever their timing.
//
// Thread rules: one filter per key stream, used by the thread that acts on
// the keys.
#pragma once

#include <chrono>
#include <optional>
#include <term/input.hpp>

namespace quorell::tui {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatFilter(std::chrono::milliseconds window) : window_(window) {}

  // Whether `key`, which arrived at `at`, repeats the previous key given
  // here. A window of 0 only drops keys the terminal marks as repeats.
  bool is_repeat(const term::KeyEvent& key, Clock::time_point at);
  // Forgets the previous key (another key came between, a popup opened).
  void reset() { last_.reset(); }
  void set_window(std::chrono::milliseconds window) { window_ = window; }

 private:
  struct Last {
    term::KeyCode code;
    term::Modifiers modifiers = term::NONE;
    Clock::time_point at;
  };
  std::chrono::milliseconds window_;
  std::optional<Last> last_;
};

}  // namespace quorell::tui
