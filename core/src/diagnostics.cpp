// Diagnostic lines on standard error (see diagnostics.hpp).
#include "diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "config.hpp"
#include "guarded.hpp"
#include "text_utf8.hpp"

namespace quorell {

namespace {

// Lines made and not yet written. Sixteen is far above the requests in
// flight at once (the broker worker runs two calls at a time).
constexpr std::size_t PENDING_SLOTS = 16;
std::array<std::atomic<const std::string*>, PENDING_SLOTS> g_pending{};
static_assert(std::atomic<const std::string*>::is_always_lock_free);

// Plain write calls, never stdio: async-signal-safe for the crash writer, and
// nothing sits in a buffer that a later write could overtake. One call
// carries the whole text unless the kernel takes it in parts (a pipe does,
// past PIPE_BUF): the destination's lock keeps the parts together.
void write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The two destinations: standard error's lock (nothing else to guard; the
// descriptor is fixed) and the debug log's descriptor behind its own lock.
// Made once and never destroyed, so threads that outlive main (some are never
// joined) can still write while the process ends.
struct Destinations {
  std::mutex stderr_mutex;
  Guarded<int> log_fd{-1};
};

Destinations& destinations() {
  static Destinations* instance = new Destinations();
  return *instance;
}

}  // namespace

bool debug_switch_enables(const char* value) {
  return value != nullptr && is_well_formed_utf8(value);
}

bool debug_enabled() {
  // Read once: the environment does not change under a running program, and
  // the switch is checked on every event.
  static const bool enabled = debug_switch_enables(std::getenv("QUORELL_DEBUG"));
  return enabled;
}

void diag_always(std::string_view text) {
  std::lock_guard lock(destinations().stderr_mutex);
  write_all(STDERR_FILENO, text.data(), text.size());
}

void diag_debug(std::string_view text) {
  if (debug_enabled()) diag_always(text);
}

PendingLines::PendingLines(std::string text) : text_(std::move(text)) {
  for (std::size_t i = 0; i < PENDING_SLOTS; ++i) {
    const std::string* empty = nullptr;
    if (g_pending[i].compare_exchange_strong(empty, &text_)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
  // Every slot is taken: written now, as before, rather than risked.
  diag_always(text_);
}

PendingLines::~PendingLines() { write(); }

void PendingLines::write() {
  if (slot_ < 0) return;
  diag_always(text_);
  // Only now: a crash before this line still finds them.
  g_pending[static_cast<std::size_t>(slot_)].store(nullptr);
  slot_ = -1;
}

void write_pending_lines_on_crash() {
  for (auto& slot : g_pending) {
    const std::string* text = slot.load();
    if (text != nullptr) write_all(STDERR_FILENO, text->data(), text->size());
  }
}

std::string expand_debug_log_path(std::string_view path) {
  if (path.substr(0, 2) != "~/") return std::string(path);
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr ? home : ".";
  return base + "/" + std::string(path.substr(2));
}

int open_private_log(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) (void)make_private_dir(parent.string());
  // The log may quote what the broker sent: private to its owner, and a
  // symbolic link put in its place is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    (void)::fchmod(fd, info.st_mode & 0700);
  return fd;
}

void init_debug_log(std::string_view path) {
  const int fd = open_private_log(expand_debug_log_path(path));
  if (fd < 0) return;
  const int old =
      destinations().log_fd.with_lock([fd](int& log) { return std::exchange(log, fd); });
  if (old >= 0) ::close(old);
}

void debug_line(std::string_view text) {
  destinations().log_fd.with_lock([text](int log) {
    if (log >= 0) write_all(log, text.data(), text.size());
  });
}

bool debug_log_open() {
  return destinations().log_fd.with_lock([](int log) { return log >= 0; });
}

std::optional<int> dup_debug_log_fd() {
  return destinations().log_fd.with_lock([](int log) -> std::optional<int> {
    if (log < 0) return std::nullopt;
    const int copy = ::fcntl(log, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::nullopt;
    return copy;
  });
}

void close_debug_log() {
  const int old = destinations().log_fd.with_lock([](int& log) { return std::exchange(log, -1); });
  if (old >= 0) ::close(old);
}

}  // namespace quorell
