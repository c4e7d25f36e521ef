// The loop: one turn per key press or refresh period. Everything the user
// sees is drawn here, on this thread; broker calls made by key handlers
// block it until they return.
#include "run_tui.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <term/backend.hpp>
#include <term/input.hpp>
#include <term/terminal.hpp>
#include <term/tty.hpp>

#include "account_switcher.hpp"
#include "config_editor.hpp"
#include "debug_log.hpp"
#include "keys.hpp"
#include "order_entry.hpp"
#include "overlays.hpp"
#include "render.hpp"

namespace quorell::tui {

namespace {

// How long quitting waits for the journal to write what it was given.
constexpr std::chrono::milliseconds JOURNAL_WAIT{3000};

// While the screen is up, standard error must not write over it: the
// connectors print some diagnostics unconditionally. When fd 2 is the
// terminal we draw on, it is pointed at the debug log (or, without one, at
// stderr.log in the data directory) and put back afterwards.
class StderrRedirect {
 public:
  StderrRedirect() {
    if (!same_terminal(1, 2)) return;
    std::optional<int> target = dup_debug_log_fd();
    if (!target) target = open_fallback();
    if (!target) return;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && ::dup2(*target, 2) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
    ::close(*target);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;
  ~StderrRedirect() { restore(); }

  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  static bool same_terminal(int a, int b) {
    if (!::isatty(a) || !::isatty(b)) return false;
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_rdev == sb.st_rdev;
  }

  static std::optional<int> open_fallback() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    const int fd = open_private_log((std::filesystem::path(*dir) / "stderr.log").string());
    if (fd < 0) return std::nullopt;
    return fd;
  }

  int saved_ = -1;
};

Error terminal_error(const term::Error& e) { return Error::io(e.text); }

void dispatch_key(App& app, const term::KeyEvent& key, bool& quit) {
  switch (app.mode) {
    case Mode::Normal:
      quit = normal_key(app, key) == KeyOutcome::Quit;
      break;
    case Mode::OrderEntryPopup:
      order_entry_key(app, key);
      break;
    case Mode::AccountPopup:
      account_switcher_key(app, key);
      break;
    case Mode::ConfigPopup:
      config_editor_key(app, key);
      break;
    case Mode::HelpOverlay:
    case Mode::MessageLogOverlay:
    case Mode::ChartOverlay:
      overlay_key(app, key);
      break;
  }
}

// Whether the terminal's size differs from the last frame's.
bool resized(term::Terminal& terminal) {
  auto size = terminal.backend().size();
  if (!size) return true;  // let the draw report it
  const term::Rect drawn = terminal.size();
  return size->width != drawn.width || size->height != drawn.height;
}

// The turns of the loop until quit, a signal or a terminal failure. The
// screen shows nothing but the App's state, so a turn in which no key, no
// broker event, no connection result and no resize came draws nothing: an
// idle session costs a poll per turn, not a frame of its whole order list.
Result<void> loop(App& app, term::Terminal& terminal, term::InputReader& input) {
  bool after_key = true;  // the first turn draws
  for (;;) {
    if (int sig = term::exit_signal(); sig != 0) {
      debug_line(fmt::format("signal {}: leaving\n", sig));
      return {};
    }
    const bool changed = advance(app, after_key);
    const auto now = std::chrono::system_clock::now();
    note_status(app, now);
    note_price(app, now);
    if (changed || after_key || resized(terminal)) {
      auto drawn =
          terminal.draw([&](term::Frame& frame) { render(frame.buffer(), frame.area(), app); });
      if (!drawn) return fail(terminal_error(drawn.error()));
    }
    after_key = false;
    auto key = input.read_key(std::chrono::milliseconds(app.refresh_ms));
    if (!key) return fail(terminal_error(key.error()));
    if (!*key || (*key)->kind != term::KeyKind::Press) continue;
    after_key = true;
    bool quit = false;
    dispatch_key(app, **key, quit);
    // A key's message is logged before a broker result can replace it.
    note_status(app, std::chrono::system_clock::now());
    if (quit) return {};
  }
}

}  // namespace

Result<void> run_tui(App& app) {
  if (auto installed = term::install_exit_signal_flags(); !installed)
    return fail(terminal_error(installed.error()));
  StderrRedirect redirect;
  Result<void> outcome;
  {
    auto guard = term::TerminalGuard::enter(STDIN_FILENO, STDOUT_FILENO);
    if (!guard) return fail(terminal_error(guard.error()));
    std::optional<term::Terminal> terminal;
    {
      auto created = term::Terminal::create(std::make_unique<term::FdBackend>(STDOUT_FILENO));
      if (!created) return fail(terminal_error(created.error()));
      terminal.emplace(std::move(*created));
    }
    if (auto cleared = terminal->clear(); !cleared) return fail(terminal_error(cleared.error()));
    term::InputReader input(STDIN_FILENO);
    try {
      outcome = loop(app, *terminal, input);
    } catch (const std::exception& e) {
      outcome = fail(Error::io(e.what()));
    } catch (...) {
      outcome = fail(Error::io("unknown failure in the screen loop"));
    }
    // Close the broker and the journal before the screen goes, on every
    // path out of the loop, so queued journal rows are not lost.
    do_disconnect(app);
    (void)guard->restore();
    (void)terminal->show_cursor();
  }
  wait_for_journals(app, JOURNAL_WAIT);
  redirect.restore();
  return outcome;
}

}  // namespace quorell::tui
