// Editing a one-line UTF-8 field: every edit and cursor move works on whole
// characters, so typed text stays valid UTF-8, and the field is drawn with
// the cursor block where the cursor is. The cases compare the whole buffer
// the field was drawn into, so a stray byte or a shifted cursor shows.
#include "term/text_field.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "term/buffer.hpp"

namespace {

using term::TextField;
using Lines = std::vector<std::string>;

// The field drawn focused into a buffer `width` cells wide, as text.
std::string drawn(const TextField& field, std::uint16_t width = 12, bool focused = true) {
  // A row comes back at full width, so the expected strings must carry their trailing blanks.
  term::Buffer buf(term::Rect{0, 0, width, 1});
  field.render(buf.area(), buf, term::Style{}, focused);
  return term::buffer_lines(buf).at(0);
}

TEST(TextFieldTest, TypingAndErasingKeepWholeCharacters) {
  struct Case {
    const char* name;
    std::u32string typed;
    int erased;
    std::string text;
  };
  // The expected text is spelled in bytes, which checks the encoding itself. In the last case
  // "b€é" is 1 + 3 + 2 bytes, and two erasures remove 2 and then 3 of them.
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
    TextField field;
    for (char32_t ch : c.typed) field.insert(ch);
    // Erasing more often than there are characters is allowed: the extra calls find the cursor at
    // the start and change nothing.
    for (int i = 0; i < c.erased; ++i) field.erase_before();
    EXPECT_EQ(field.text(), c.text);
    EXPECT_TRUE(field.cursor_at_end());
  }
}

// Each case starts from "a€😀b" with the cursor at the end, runs its steps
// and draws the field: the cursor block shows where the cursor landed.
TEST(TextFieldTest, EditsAtTheCursorOverMultibyteCharacters) {
  using Step = std::function<void(TextField&)>;
  const Step left = [](TextField& f) { f.move_left(); };
  const Step right = [](TextField& f) { f.move_right(); };
  const Step home = [](TextField& f) { f.move_home(); };
  const Step end = [](TextField& f) { f.move_end(); };
  const Step backspace = [](TextField& f) { f.erase_before(); };
  const Step del = [](TextField& f) { f.erase_after(); };
  // The character is captured by value, so the step can still run after `type` has returned.
  const auto type = [](char32_t c) { return Step([c](TextField& f) { f.insert(c); }); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    std::string screen;
  };
  // Each screen is 13 cells: "a€😀b" takes 5, because the emoji is two cells wide, the cursor block
  // takes 1, and 7 blanks follow. Inserting é leaves 6 blanks, and removing the emoji gives 9.
  const std::vector<Case> cases = {
      {"as typed", {}, "a€😀b", "a€😀b▌       "},
      {"left over one byte", {left}, "a€😀b", "a€😀▌b       "},
      {"left over four bytes", {left, left}, "a€😀b", "a€▌😀b       "},
      {"left over three bytes", {left, left, left}, "a€😀b", "a▌€😀b       "},
      {"left stops at the start", {left, left, left, left, left, left}, "a€😀b", "▌a€😀b       "},
      {"right stops at the end", {home, right, right, right, right, right}, "a€😀b", "a€😀b▌       "},
      {"home then right over one byte", {home, right}, "a€😀b", "a▌€😀b       "},
      {"home then right over three bytes", {home, right, right}, "a€😀b", "a€▌😀b       "},
      {"insert in the middle", {left, left, type(U'é')}, "a€é😀b", "a€é▌😀b      "},
      {"insert at the start", {home, type(U'Z')}, "Za€😀b", "Z▌a€😀b      "},
      {"backspace in the middle takes the whole character",
       {left, backspace},
       "a€b",
       "a€▌b         "},
      {"backspace at the end", {backspace}, "a€😀", "a€😀▌        "},
      {"backspace at the start does nothing", {home, backspace}, "a€😀b", "▌a€😀b       "},
      {"delete in the middle takes the whole character", {home, right, del}, "a😀b", "a▌😀b        "},
      {"delete at the start", {home, del}, "€😀b", "▌€😀b        "},
      {"delete at the end does nothing", {del}, "a€😀b", "a€😀b▌       "},
      {"end after moves", {home, right, end}, "a€😀b", "a€😀b▌       "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextField field;
    for (char32_t ch : std::u32string(U"a€😀b")) field.insert(ch);
    for (const Step& step : c.steps) step(field);
    // The text alone cannot show a cursor that moved wrongly, nor the drawing a wrong byte that
    // has no glyph, so both are compared.
    EXPECT_EQ(field.text(), c.text);
    EXPECT_EQ(drawn(field, 13), c.screen);
  }
}

TEST(TextFieldTest, BytesThatAreNotUtf8CountOneByOne) {
  // Stepping back over continuation bytes would swallow the "a" here.
  TextField field(std::string("a\x80\x80"));
  // The field holds "a" and two continuation bytes with no lead byte. Each stray byte counts as
  // one character, so one erasure takes one byte.
  field.erase_before();
  EXPECT_EQ(field.text(), "a\x80");
  field.move_left();
  // The cursor is a byte offset, not a count of characters or cells. Here it stands between "a"
  // and the stray byte.
  EXPECT_EQ(field.cursor(), 1u);
  field.move_left();
  EXPECT_EQ(field.cursor(), 0u);
  // Moving right follows the same rule as moving left: one step over "a", one over the stray byte,
  // and the cursor is at offset 2, the end.
  field.move_right();
  field.move_right();
  EXPECT_TRUE(field.cursor_at_end());
  // No surrogate or out-of-range value gets in.
  field.insert(0xD800);
  // One past U+10FFFF, the last code point. Both inserts are dropped without an error and leave
  // the text as it was.
  field.insert(0x110000);
  EXPECT_EQ(field.text(), "a\x80");
}

TEST(TextFieldTest, SetTextPutsTheCursorAtTheEnd) {
  TextField field;
  field.insert(U'x');
  // Puts the cursor at 0 first, so the check below shows that `set_text` moves it rather than
  // keeping the old offset.
  field.move_home();
  field.set_text("AAPL");
  EXPECT_EQ(field.cursor(), 4u);
  EXPECT_EQ(field.with_cursor(), "AAPL▌");
  field.clear();
  EXPECT_TRUE(field.empty());
  // Clearing resets the cursor along with the text; an offset left at 4 would point past the end
  // of an empty string.
  EXPECT_EQ(field.with_cursor(), "▌");
}

TEST(TextFieldTest, DrawnCutOrScrolledToTheArea) {
  struct Case {
    const char* name;
    std::string text;
    int lefts;
    bool focused;
    std::uint16_t width;
    std::string screen;
  };
  // A focused field needs a cell for the block. With "ABCDEFGH" in 5 cells and the cursor after F,
  // four characters fit before it: "CDEF▌". With the cursor after B everything up to the block
  // fits, so nothing scrolls and "CD" fills the rest. Three wide characters and the block need 7
  // cells for 4; dropping one leaves 5, so a second goes too and one cell stays blank.
  const std::vector<Case> cases = {
      {"unfocused: no cursor block", "AAPL", 0, false, 6, "AAPL  "},
      {"unfocused and too long: cut at the right", "ABCDEFGH", 0, false, 5, "ABCDE"},
      {"focused and too long: the front scrolls out", "ABCDEFGH", 0, true, 5, "EFGH▌"},
      {"the cursor inside stays in sight", "ABCDEFGH", 2, true, 5, "CDEF▌"},
      {"the text after the cursor is cut", "ABCDEFGH", 6, true, 5, "AB▌CD"},
      {"wide characters scroll whole", "株株株", 0, true, 4, "株▌ "},
      {"exactly fits", "ABCD", 0, true, 5, "ABCD▌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextField field(c.text);
    // Moves the cursor back from the end, where a field built from a text starts.
    for (int i = 0; i < c.lefts; ++i) field.move_left();
    EXPECT_EQ(drawn(field, c.width, c.focused), c.screen);
  }
}

TEST(TextFieldTest, DrawsOnlyInsideItsArea) {
  term::Buffer buf(term::Rect{0, 0, 8, 3});
  TextField field("long text here");
  field.render(term::Rect{2, 1, 4, 1}, buf, term::fg(term::Color::Yellow), true);
  // Four cells at column 2 hold the last three characters and the block. The rows above and below
  // and the columns on both sides must stay blank.
  EXPECT_EQ(term::buffer_lines(buf), (Lines{"        ", "  ere▌  ", "        "}));
  EXPECT_EQ(buf.at(2, 1).fg, term::Color::Yellow);
  // Column 6 is the first cell right of the area (2 + 4), so the style must stop before it.
  EXPECT_EQ(buf.at(6, 1).fg, term::Color::Reset);
}

}  // namespace
