// The key reader: a thread that reads the keyboard and posts each key press
// to the inbox, so the screen's thread never waits on the terminal either.
// A read failure or the end of input is posted once, then the thread ends.
//
// Thread rules: start and stop belong to the screen's thread; the reader's
// thread alone reads the file descriptor. Stopping takes at most about
// KEY_POLL plus the bound given.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "bounded_thread.hpp"
#include "inbox.hpp"

namespace quorell::tui {

// How long one wait for a key lasts before the reader looks at its stop flag.
inline constexpr std::chrono::milliseconds KEY_POLL{100};

class KeyReader {
 public:
  KeyReader(int fd, Sender<Input> inbox);
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  ~KeyReader();

  // Ends the thread; gives whether it was joined within `bound`.
  bool stop(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<std::atomic<bool>> stopping_;
  BoundedThread thread_;
};

}  // namespace quorell::tui
