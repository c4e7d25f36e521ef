// Standard-error diagnostics of the DXtrade connector.
#include "dxtrade/diag.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorell::dxtrade {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Lines made and not yet written. Sixteen is far above the requests in
// flight at once (the broker worker runs two calls at a time).
constexpr std::size_t PENDING_SLOTS = 16;
std::array<std::atomic<const std::string*>, PENDING_SLOTS> g_pending{};
static_assert(std::atomic<const std::string*>::is_always_lock_free);

void write_all(const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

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
  // stdio's buffer of standard error is never used by the diagnostics (each
  // line is flushed), so plain writes keep the log's order.
  for (auto& slot : g_pending) {
    const std::string* text = slot.load();
    if (text != nullptr) write_all(text->data(), text->size());
  }
}

bool dxtrade_debug_enabled() {
  // A value that is not valid UTF-8 counts as unset, like an unreadable one.
  static const bool enabled = [] {
    const char* value = std::getenv("QUORELL_DEBUG");
    return value != nullptr && valid_utf8(value);
  }();
  return enabled;
}

void diag_always(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void diag_debug(std::string_view line) {
  if (dxtrade_debug_enabled()) diag_always(line);
}

}  // namespace quorell::dxtrade
