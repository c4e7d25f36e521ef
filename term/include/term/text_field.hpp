// One line of editable text, as a form's field holds it: UTF-8 in a plain
// string. Typing appends a character; Backspace removes the last character
// whole (never a part of one), so the text stays valid UTF-8. The forms
// keep their values as strings and edit them through these.
//
// Pure functions; any thread.
#pragma once

#include <string>

namespace term {

struct TextField {
  // Appends `c` encoded as UTF-8.
  static void type(std::string& text, char32_t c);
  // Removes the last character; nothing when the text is empty.
  static void erase_last(std::string& text);
};

}  // namespace term
