// The repeat filter of trading keys (see key_repeat.hpp).
#include "key_repeat.hpp"

namespace quorell::tui {

bool RepeatFilter::is_repeat(const term::KeyEvent& key, Clock::time_point at) {
  const bool same = last_ && last_->code == key.code && last_->modifiers == key.modifiers;
  const bool close = same && at >= last_->at && at - last_->at < window_;
  last_ = Last{key.code, key.modifiers, at};
  return key.kind == term::KeyKind::Repeat || close;
}

}  // namespace quorell::tui
