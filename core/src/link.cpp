// The small shared parts of link supervision: the status words and the
// clock the link times are read from.
#include <chrono>

#include "events.hpp"

namespace quorell {

const char* link_status_text(event::LinkStatus status) {
  switch (status) {
    case event::LinkStatus::Connected:
      return "CONNECTED";
    case event::LinkStatus::Stale:
      return "STALE";
    case event::LinkStatus::Reconnecting:
      return "RECONNECTING";
    case event::LinkStatus::Disconnected:
      return "DISCONNECTED";
  }
  return "DISCONNECTED";
}

int64_t epoch_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quorell
