// Diagnostic lines on standard error (see diagnostics.hpp).
#include "diagnostics.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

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
// carries the whole text unless the kernel takes it in parts.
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

bool debug_switch_enables(const char* value) {
  return value != nullptr && is_well_formed_utf8(value);
}

bool debug_enabled() {
  // Read once: the environment does not change under a running program, and
  // the switch is checked on every event.
  static const bool enabled = debug_switch_enables(std::getenv("QUORELL_DEBUG"));
  return enabled;
}

void diag_always(std::string_view text) { write_all(text.data(), text.size()); }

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
    if (text != nullptr) write_all(text->data(), text->size());
  }
}

}  // namespace quorell
