// The crash restore: stored terminal state, the signal handler and the
// terminate handler.
#include "term/crash.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "term/tty.hpp"

namespace term {

namespace {

// What the handler needs, written before it is armed and only read after.
termios g_saved{};
int g_in_fd = -1;
int g_out_fd = -1;
std::atomic<bool> g_armed{false};
std::atomic<bool> g_installed{false};
std::atomic<void (*)()> g_hook{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void run_hook() {
  if (auto* hook = g_hook.load()) hook();
}

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

// Async-signal-safe: plain writes and tcsetattr, and only once.
void restore_now() {
  if (!g_armed.exchange(false)) return;
  constexpr char BYTES[] = "\x1b[?1049l\x1b[?25h";
  const char* p = BYTES;
  std::size_t left = sizeof BYTES - 1;
  while (left > 0) {
    const ssize_t n = ::write(g_out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::tcsetattr(g_in_fd, TCSANOW, &g_saved);
}

extern "C" void on_crash_signal(int sig) {
  run_hook();
  restore_now();
  // The handler was installed with SA_RESETHAND, so the signal's default
  // action is back: raised again it ends the process as it would have
  // (it is delivered when this handler returns).
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  run_hook();
  restore_now();
  std::abort();
}

}  // namespace

void use_crash_stack_on_this_thread() {
  constexpr std::size_t SIZE = 64 * 1024;
  // Each thread's stack lives as long as the thread; the handler may run on
  // it until the very end.
  thread_local std::unique_ptr<char[]> stack;
  if (stack) return;
  stack = std::make_unique<char[]>(SIZE);
  stack_t ss{};
  ss.ss_sp = stack.get();
  ss.ss_size = SIZE;
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);
}

Result<void> arm_crash_restore(int in_fd, int out_fd, const termios& saved) {
  g_armed.store(false);
  g_saved = saved;
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  if (!g_installed.exchange(true)) {
    use_crash_stack_on_this_thread();
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : CRASH_SIGNALS) {
      if (::sigaction(sig, &sa, nullptr) != 0) {
        g_installed.store(false);
        return tl::unexpected(system_error("sigaction", errno));
      }
    }
    std::set_terminate(on_terminate);
  }
  g_armed.store(true);
  return {};
}

void disarm_crash_restore() { g_armed.store(false); }

void set_crash_hook(void (*hook)()) { g_hook.store(hook); }

}  // namespace term
