// Raw mode, the alternate screen, the restoring guard and the exit-signal flag.
#include "term/tty.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace term {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(system_error("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return tl::unexpected(system_error("tcgetattr", errno));
  termios raw = saved;
  // The same changes as cfmakeraw: bytes arrive one by one, unechoed and
  // untranslated, and Ctrl+C/Ctrl+Z are keys rather than signals.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSADRAIN, not TCSAFLUSH: keys typed before the screen came up stay in
  // the input queue and are read as the first keys, never dropped.
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0)
    return tl::unexpected(system_error("tcsetattr", errno));
  return RawMode(fd, saved);
}

Result<void> RawMode::restore() {
  if (!active_) return {};
  active_ = false;
  if (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0) {
    return tl::unexpected(system_error("tcsetattr", errno));
  }
  return {};
}

Result<TerminalGuard> TerminalGuard::enter(int in_fd, int out_fd) {
  auto raw = RawMode::enable(in_fd);
  if (!raw) return tl::unexpected(raw.error());
  TerminalGuard guard(std::move(*raw), out_fd);
  const std::string enter =
      std::string(ENTER_ALTERNATE_SCREEN) + std::string(ENABLE_BRACKETED_PASTE);
  if (auto w = write_all(out_fd, enter); !w) {
    // The guard's destructor restores raw mode on the way out.
    return tl::unexpected(w.error());
  }
  guard.alternate_ = true;
  return guard;
}

Result<void> TerminalGuard::restore() {
  Result<void> first{};
  if (alternate_) {
    alternate_ = false;
    const std::string leave =
        std::string(DISABLE_BRACKETED_PASTE) + std::string(LEAVE_ALTERNATE_SCREEN);
    if (auto w = write_all(out_fd_, leave); !w) first = w;
  }
  if (auto r = raw_.restore(); !r && first) first = r;
  return first;
}

namespace {

// The one piece of process-wide state the toolkit keeps: what a signal
// handler may touch.
std::atomic<int> g_exit_signal{0};
std::atomic<bool> g_resized{false};
// The descriptor the handlers write to (an eventfd), -1 until installed.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// write() is async-signal-safe; errno is kept for the code the signal
// interrupted. A full counter (it never fills in practice) already wakes.
void wake_from_handler() {
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const int saved = errno;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

extern "C" void record_exit_signal(int sig) {
  g_exit_signal.store(sig, std::memory_order_relaxed);
  wake_from_handler();
}

extern "C" void record_resize(int) {
  g_resized.store(true, std::memory_order_relaxed);
  wake_from_handler();
}

Result<void> ensure_wake_fd() {
  if (g_wake_fd.load() >= 0) return {};
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_error("eventfd", errno));
  int none = -1;
  if (!g_wake_fd.compare_exchange_strong(none, fd)) ::close(fd);
  return {};
}

Result<void> install_handler(void (*handler)(int), std::initializer_list<int> signals) {
  if (auto made = ensure_wake_fd(); !made) return made;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking poll/read returns EINTR so the loop notices at once.
  sa.sa_flags = 0;
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return tl::unexpected(system_error("sigaction", errno));
  }
  return {};
}

}  // namespace

Result<void> install_exit_signal_flags() {
  return install_handler(record_exit_signal, {SIGTERM, SIGHUP, SIGINT});
}

Result<void> install_resize_flag() { return install_handler(record_resize, {SIGWINCH}); }

bool take_resize() { return g_resized.exchange(false, std::memory_order_relaxed); }

int signal_wake_fd() { return g_wake_fd.load(std::memory_order_relaxed); }

bool drain_signal_wake() {
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd < 0) return false;
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int exit_signal() { return g_exit_signal.load(std::memory_order_relaxed); }

void clear_exit_signal() { g_exit_signal.store(0, std::memory_order_relaxed); }

}  // namespace term
