// The key reader's thread: the toolkit's input reader in a loop.
#include "key_reader.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <term/input.hpp>
#include <term/tty.hpp>
#include <vector>

#include "diagnostics.hpp"

namespace quorell::tui {

// What the reader's thread and its owner share. The thread holds it too, so
// the stop descriptor stays open for a thread let go at stop().
struct KeyReader::Shared {
  std::atomic<bool> stopping{false};
  // Readable once stop() wrote to it; -1 when it could not be made, and
  // then the reader waits in slices of STOP_SLICE instead.
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

// Only without a stop descriptor (the process is out of descriptors): how
// long one wait for a key lasts before the reader looks at its stop flag.
constexpr std::chrono::milliseconds STOP_SLICE{100};

}  // namespace

KeyReader::KeyReader(int fd, Sender<Input> inbox) : shared_(std::make_shared<Shared>()) {
  if (shared_->stop_fd < 0) debug_line("key reader: no stop descriptor; it looks at its flag\n");
  thread_.start([shared = shared_, fd, inbox = std::move(inbox)]() mutable {
    try {
      std::vector<int> wake;
      if (shared->stop_fd >= 0) wake.push_back(shared->stop_fd);
      if (term::signal_wake_fd() >= 0) wake.push_back(term::signal_wake_fd());
      term::InputReader reader(fd, std::move(wake));
      while (!shared->stopping.load(std::memory_order_relaxed)) {
        auto key = shared->stop_fd >= 0 ? reader.read_key() : reader.read_key(STOP_SLICE);
        if (!key) {
          inbox.send(input::InputFailed{Error::io(key.error().text)});
          break;
        }
        if (!*key) {
          // Woken: by stop() (the loop's condition ends it), or by a signal,
          // which the screen's loop must look at now.
          if (term::drain_signal_wake() || term::exit_signal() != 0) {
            if (!inbox.send(input::Tick{})) break;
          }
          continue;
        }
        if ((*key)->kind != term::KeyKind::Press) continue;
        if (!inbox.send(input::Key{**key, std::chrono::steady_clock::now()})) break;
      }
    } catch (...) {
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      inbox.send(input::ThreadFailed{fmt::format("key reader: {}", what)});
    }
  });
}

KeyReader::~KeyReader() { (void)stop(KEY_STOP_WAIT * 3); }

bool KeyReader::stop(std::chrono::milliseconds bound) {
  shared_->stopping.store(true);
  if (shared_->stop_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(shared_->stop_fd, &one, sizeof one);
  }
  // The reader wakes at once and looks at its flag; it is let go only if
  // the process is starved for longer than the bound. Then it still owns
  // all it touches (its flag and stop descriptor, its copy of the inbox's
  // sender, its input decoder) and reads only the terminal's input
  // descriptor, which stays open until the process ends; the screen is
  // restored without it, and any key it still reads goes into an inbox
  // nobody drains.
  const auto slice = shared_->stop_fd >= 0 ? std::chrono::milliseconds(0) : STOP_SLICE;
  return thread_.finish(std::chrono::steady_clock::now() + slice + bound);
}

}  // namespace quorell::tui
