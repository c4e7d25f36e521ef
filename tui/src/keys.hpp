// Key presses of the normal mode (no popup open).
//
// Thread rules: user-interface thread only.
#pragma once

#include <term/input.hpp>

namespace quorell::tui {

struct App;

enum class KeyOutcome { Continue, Quit };

KeyOutcome normal_key(App& app, const term::KeyEvent& key);

}  // namespace quorell::tui
