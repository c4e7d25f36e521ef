// The key reader's thread: the toolkit's input reader in a loop.
#include "key_reader.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <term/input.hpp>

namespace quorell::tui {

struct KeyReader::Shared {
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

KeyReader::KeyReader(int fd, Sender<Input> inbox) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, fd, inbox = std::move(inbox)]() mutable {
    try {
      term::InputReader reader(fd);
      while (!shared->stopping.load(std::memory_order_relaxed)) {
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
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->cv.notify_all();
  });
}

KeyReader::~KeyReader() { (void)stop(KEY_POLL * 3); }

bool KeyReader::stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  shared_->stopping.store(true);
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->cv.wait_for(lock, KEY_POLL + bound, [&] { return shared_->ended; });
  }
  if (ended) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace quorell::tui
