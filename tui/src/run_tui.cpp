// The screen's set-up and tear-down around the loop: the terminal, the
// crash restore, the key reader, standard error, and the bounded ends of
// the session's threads and the journal.
#include "run_tui.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <term/backend.hpp>
#include <term/crash.hpp>
#include <term/input.hpp>
#include <term/terminal.hpp>
#include <term/tty.hpp>

#include "account_switcher.hpp"
#include "config_editor.hpp"
#include "diagnostics.hpp"
#include "key_reader.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "order_entry.hpp"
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

}  // namespace

Result<void> run_tui(App& app) {
  if (auto installed = term::install_exit_signal_flags(); !installed)
    return fail(terminal_error(installed.error()));
  // The loop looks at the window's size only when SIGWINCH says it changed.
  if (auto installed = term::install_resize_flag(); !installed)
    return fail(terminal_error(installed.error()));
  // A peer that closes its socket must cost a failed write, not the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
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
    if (auto armed = term::arm_crash_restore(STDIN_FILENO, STDOUT_FILENO, guard->saved_settings());
        !armed)
      debug_line(fmt::format("crash restore not armed: {}\n", armed.error().text));
    {
      KeyReader keys(STDIN_FILENO, *app.inbox.sender);
      try {
        outcome = run_loop(app, *terminal);
      } catch (const std::exception& e) {
        outcome = fail(Error::io(e.what()));
      } catch (...) {
        outcome = fail(Error::io("unknown failure in the screen loop"));
      }
      if (!keys.stop(KEY_STOP_WAIT)) debug_line("key reader did not end in time; let go\n");
    }
    // Close the broker and the journal before the screen goes, on every
    // path out of the loop, so queued journal rows are not lost.
    do_disconnect(app);
    term::disarm_crash_restore();
    (void)guard->restore();
    (void)terminal->show_cursor();
  }
  wait_for_journals(app, JOURNAL_WAIT);
  redirect.restore();
  return outcome;
}

}  // namespace quorell::tui
