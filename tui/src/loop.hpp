// The screen's loop: it blocks on the inbox alone, applies every input that
// is waiting (in the order they came), then draws one frame. Frames that
// only show broker news are at least `refresh_ms` apart, so a burst of
// pushes costs one frame per period; a frame that answers a key is drawn at
// once. Between inputs the loop sleeps without a time-out, unless a frame
// is due or a shown age moves with the clock; the terminal's size and the
// exit signals are looked at when the key reader passes a signal on.
//
// Thread rules: the screen's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <term/terminal.hpp>

#include "app.hpp"
#include "error.hpp"

namespace quorell::tui {

// The bounds of the shortest time between two frames: 0 or a tiny
// refresh_ms must not make the loop spin, an absurd one must not keep
// broker news off the screen for long.
inline constexpr std::chrono::milliseconds MIN_FRAME_GAP{4};
inline constexpr std::chrono::milliseconds MAX_FRAME_GAP{1000};

// refresh_ms bounded to [MIN_FRAME_GAP, MAX_FRAME_GAP].
std::chrono::milliseconds frame_gap(std::uint64_t refresh_ms);

// What a frame showed, for measurements: the time the oldest broker event
// and the oldest key it reflects entered the inbox.
struct FrameReport {
  std::optional<std::chrono::steady_clock::time_point> oldest_event;
  std::optional<std::chrono::steady_clock::time_point> oldest_key;
  std::chrono::steady_clock::time_point written;
};

// Runs until a key handler asks to quit, an exit signal arrives, or the
// keyboard fails (its error is returned, as is a terminal failure).
// `on_frame`, when given, hears of every frame written.
Result<void> run_loop(App& app, term::Terminal& terminal,
                      const std::function<void(const FrameReport&)>& on_frame = {});

}  // namespace quorell::tui
