// The key reader: a thread that reads the keyboard and posts each key press
// to the inbox, so the screen's thread never waits on the terminal either.
// A read failure or the end of input is posted once, then the thread ends.
// It also passes on the terminal's signals: when an exit signal or a
// window resize arrives, it posts a Tick so the loop looks at them.
//
// Its wait has no time-out (an idle keyboard costs no wake-ups): it ends for
// a key, a signal, or stop(), which makes its own wake descriptor readable.
//
// Thread rules: start and stop belong to the screen's thread; the reader's
// thread alone reads the file descriptor and drains the signal wake.
#pragma once

#include <chrono>
#include <memory>

#include "bounded_thread.hpp"
#include "inbox.hpp"

namespace quorell::tui {

// How long quitting waits for the key reader to end once it is woken.
inline constexpr std::chrono::milliseconds KEY_STOP_WAIT{100};

class KeyReader {
 public:
  KeyReader(int fd, Sender<Input> inbox);
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  ~KeyReader();

  // Ends the thread; gives whether it was joined within `bound`.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  BoundedThread thread_;
};

}  // namespace quorell::tui
