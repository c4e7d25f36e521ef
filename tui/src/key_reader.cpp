// The key reader's thread: the toolkit's input reader in a loop.
#include "key_reader.hpp"

#include <fmt/format.h>

#include <exception>
#include <term/input.hpp>

namespace quorell::tui {

KeyReader::KeyReader(int fd, Sender<Input> inbox)
    : stopping_(std::make_shared<std::atomic<bool>>(false)) {
  thread_.start([stopping = stopping_, fd, inbox = std::move(inbox)]() mutable {
    try {
      term::InputReader reader(fd);
      while (!stopping->load(std::memory_order_relaxed)) {
        auto key = reader.read_key(KEY_POLL);
        if (!key) {
          inbox.send(input::InputFailed{Error::io(key.error().text)});
          break;
        }
        if (!*key || (*key)->kind != term::KeyKind::Press) continue;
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

KeyReader::~KeyReader() { (void)stop(KEY_POLL * 3); }

bool KeyReader::stop(std::chrono::milliseconds bound) {
  stopping_->store(true);
  // The reader looks at its flag after every wait of at most KEY_POLL, so
  // it ends within that; it is let go only if the process is starved for
  // longer. Then it still owns all it touches (its flag, its copy of the
  // inbox's sender, its input decoder) and reads only the terminal's input
  // descriptor, which stays open until the process ends; the screen is
  // restored without it, and any key it still reads goes into an inbox
  // nobody drains.
  return thread_.finish(std::chrono::steady_clock::now() + KEY_POLL + bound);
}

}  // namespace quorell::tui
