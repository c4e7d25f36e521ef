// Editing a one-line UTF-8 field: typing encodes the character, Backspace
// removes whole characters, so the text stays valid UTF-8.
#include "term/text_field.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextFieldTest, TypingAndErasingKeepWholeCharacters) {
  struct Case {
    const char* name;
    std::u32string typed;
    int erased;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ASCII", U"AAPL", 0, "AAPL"},
      {"two bytes", U"é", 0, "\xC3\xA9"},
      {"three bytes", U"€", 0, "\xE2\x82\xAC"},
      {"four bytes", U"😀", 0, "\xF0\x9F\x98\x80"},
      {"erasing a four-byte character leaves the rest", U"a😀", 1, "a"},
      {"erasing a two-byte character", U"xé", 1, "x"},
      {"erasing past the start leaves nothing", U"é", 3, ""},
      {"mixed", U"b€é", 2, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (char32_t ch : c.typed) term::TextField::type(text, ch);
    for (int i = 0; i < c.erased; ++i) term::TextField::erase_last(text);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
