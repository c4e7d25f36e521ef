// The screen's loop over the inbox.
#include "loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <term/tty.hpp>
#include <variant>

#include "diagnostics.hpp"
#include "keys.hpp"
#include "link_view.hpp"
#include "render.hpp"
#include "screen_memory.hpp"

namespace quorell::tui {

namespace {

using Clock = std::chrono::steady_clock;

// The most inputs one turn applies before it draws, so a flood of pushes
// cannot keep the screen from ever being drawn.
constexpr int MAX_BATCH = 4096;

// How often a shown link or quote age is drawn again when nothing else moves.
constexpr std::chrono::seconds CLOCK_PERIOD{1};

Error terminal_error(const term::Error& e) { return Error::io(e.text); }

void keep_oldest(std::optional<Clock::time_point>& slot, Clock::time_point t) {
  if (!slot || t < *slot) slot = t;
}

}  // namespace

std::chrono::milliseconds frame_gap(std::uint64_t refresh_ms) {
  const auto wanted = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(refresh_ms, MAX_FRAME_GAP.count())));
  return std::clamp(wanted, MIN_FRAME_GAP, MAX_FRAME_GAP);
}

Result<void> run_loop(App& app, term::Terminal& terminal,
                      const std::function<void(const FrameReport&)>& on_frame) {
  const std::chrono::milliseconds gap = frame_gap(app.refresh_ms);
  bool dirty = true;   // something to show
  bool urgent = true;  // ...that answers a key (or a resize): drawn at once
  Clock::time_point last_frame{};
  FrameReport report;
  for (;;) {
    if (int sig = term::exit_signal(); sig != 0) {
      debug_line(fmt::format("signal {}: leaving\n", sig));
      return {};
    }
    // SIGWINCH (passed on by the key reader as a Tick): the frame reads the
    // new size when it is drawn, so the size is not asked for every turn.
    if (term::take_resize()) dirty = urgent = true;
    Clock::time_point now = Clock::now();
    // A link age, a reconnect countdown or a quote age moves with the clock
    // alone: while one shows, a frame at least once a second.
    if (!dirty && now - last_frame >= CLOCK_PERIOD && link_clock_shown(app, epoch_now_ms()))
      dirty = true;
    if (dirty && (urgent || now - last_frame >= gap)) {
      // The message log and the price chart remember what the frame shows.
      note_status(app, std::chrono::system_clock::now());
      note_price(app, std::chrono::system_clock::now());
      auto drawn =
          terminal.draw([&](term::Frame& frame) { render(frame.buffer(), frame.area(), app); });
      if (!drawn) return fail(terminal_error(drawn.error()));
      last_frame = now = Clock::now();
      dirty = urgent = false;
      if (on_frame) {
        report.written = now;
        on_frame(report);
      }
      report = FrameReport{};
    }
    // Waiting for a frame that is due later, or for the moment the clock
    // alone changes the screen; otherwise for the next input, without a
    // time-out: an idle screen costs no wake-ups. Signals and resizes come
    // as inputs too (the key reader posts a Tick for them).
    std::optional<Clock::time_point> wake_at;
    if (dirty) {
      wake_at = last_frame + gap;
    } else if (const int64_t now_ms = epoch_now_ms(); link_clock_shown(app, now_ms)) {
      wake_at = last_frame + CLOCK_PERIOD;
    } else if (auto left = ms_until_quote_age_shown(app, now_ms)) {
      wake_at = now + std::chrono::milliseconds(*left);
    }
    Input in;
    if (wake_at) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
      wait = std::max(wait, std::chrono::milliseconds(0));
      const TryRecv got = app.inbox.receiver->recv_for(in, wait);
      if (got == TryRecv::Closed) return fail(Error::io("the screen's inbox closed"));
      if (got != TryRecv::Value) continue;
    } else {
      std::optional<Input> next = app.inbox.receiver->recv();
      if (!next) return fail(Error::io("the screen's inbox closed"));
      in = std::move(*next);
    }

    // This input and every one waiting behind it, in order, before drawing.
    bool changed = false;
    bool key_seen = false;
    for (int taken = 0;;) {
      if (auto* key = std::get_if<input::Key>(&in)) {
        // A key acts on what every input before it made of the screen.
        settle_view(app);
        key_seen = true;
        keep_oldest(report.oldest_key, key->posted);
        if (handle_key(app, key->key) == KeyOutcome::Quit) return {};
        // A key's message is logged before a later input can replace it.
        note_status(app, std::chrono::system_clock::now());
      } else if (auto* failed = std::get_if<input::InputFailed>(&in)) {
        return fail(failed->error);
      } else {
        const auto* ev = std::get_if<input::Event>(&in);
        const std::optional<Clock::time_point> posted =
            ev != nullptr ? std::optional(ev->posted) : std::nullopt;
        const bool took = apply_input(app, in);
        if (took && posted) keep_oldest(report.oldest_event, *posted);
        if (took) note_status(app, std::chrono::system_clock::now());
        changed = took || changed;
      }
      if (++taken >= MAX_BATCH) break;
      if (app.inbox.receiver->try_recv(in) != TryRecv::Value) break;
    }
    settle_view(app);
    if (changed || key_seen) dirty = true;
    if (key_seen) urgent = true;
  }
}

}  // namespace quorell::tui
