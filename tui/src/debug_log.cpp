// The debug-log slot. The slot object is created once and never destroyed,
// so threads that outlive main (they are never joined) can still write to it
// safely while the process ends.
#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "config.hpp"

namespace quorell::tui {

namespace {

struct DebugLogSlot {
  std::mutex mutex;
  int fd = -1;
};

DebugLogSlot& slot() {
  static DebugLogSlot* instance = new DebugLogSlot();
  return *instance;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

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
  int old = -1;
  {
    std::lock_guard lock(slot().mutex);
    old = slot().fd;
    slot().fd = fd;
  }
  if (old >= 0) ::close(old);
}

void debug_line(std::string_view text) {
  std::lock_guard lock(slot().mutex);
  if (slot().fd < 0) return;
  write_all(slot().fd, text);
}

bool debug_log_open() {
  std::lock_guard lock(slot().mutex);
  return slot().fd >= 0;
}

std::optional<int> dup_debug_log_fd() {
  std::lock_guard lock(slot().mutex);
  if (slot().fd < 0) return std::nullopt;
  int copy = ::fcntl(slot().fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::nullopt;
  return copy;
}

void close_debug_log() {
  int old = -1;
  {
    std::lock_guard lock(slot().mutex);
    old = slot().fd;
    slot().fd = -1;
  }
  if (old >= 0) ::close(old);
}

}  // namespace quorell::tui
