// The two-buffer terminal against the in-memory back end: the exact bytes of
// a frame's difference, and the screen a terminal would show after them.
#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "term/backend.hpp"
#include "term/widgets.hpp"

namespace {

using term::Buffer;
using term::Color;
using term::Frame;
using term::Rect;
using term::TestBackend;
using Lines = std::vector<std::string>;

// A terminal over a TestBackend that the test keeps a pointer to.
struct Screen {
  // The terminal owns the back end through its unique_ptr, so this pointer is good only while
  // `terminal` lives. It is declared before `terminal` because members are initialised in that
  // order: `b.get()` has to be read before `b` is moved away.
  TestBackend* backend;
  term::Terminal terminal;

  // Delegates so that the new back end has a name, `b`, from which both the plain pointer and the
  // terminal can be made.
  explicit Screen(std::uint16_t w, std::uint16_t h) : Screen(std::make_unique<TestBackend>(w, h)) {}

  // Draws one frame and returns just that frame's bytes: whatever was written earlier is taken and
  // dropped first. A failed draw is recorded as a test failure, but the bytes are still returned.
  std::string draw(const std::function<void(Frame&)>& f) {
    backend->take_output();
    auto r = terminal.draw(f);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return backend->take_output();
  }

 private:
  explicit Screen(std::unique_ptr<TestBackend> b)
      : backend(b.get()), terminal(std::move(*term::Terminal::create(std::move(b)))) {}
};

// Takes the column first and counts from 0, while the cursor moves in the expected bytes name the
// row first and count from 1: (2, 1) here is "\x1b[2;3H" there.
void text_at(Frame& f, std::uint16_t x, std::uint16_t y, const std::string& s,
             term::Style st = {}) {
  f.buffer().set_string(x, y, s, st);
}

TEST(TerminalTest, FirstFrameHidesTheCursorAndDrawsOnlyNonBlankCells) {
  Screen s(10, 3);
  const std::string out = s.draw([](Frame& f) { text_at(f, 2, 1, "ab"); });
  // The first frame is compared with a blank screen, so no clear is sent and the 28 blank cells
  // cost nothing. The hide sequence "\x1b[?25l" comes once; later frames do not repeat it.
  EXPECT_EQ(out, "\x1b[?25l\x1b[2;3Hab");
  EXPECT_EQ(s.backend->screen_lines(), (Lines{"          ", "  ab      ", "          "}));
  EXPECT_TRUE(s.backend->cursor_hidden());
}

TEST(TerminalTest, UnchangedFrameWritesNothing) {
  Screen s(20, 4);
  const auto frame = [](Frame& f) {
    text_at(f, 0, 0, "Tavrin", term::fg(Color::Black).with_bg(Color::Cyan).with_bold());
    text_at(f, 0, 3, "status", term::fg(Color::Gray));
  };
  EXPECT_FALSE(s.draw(frame).empty());
  // An equal frame leaves out even the cursor move and the style reset, so the byte count is zero
  // too.
  EXPECT_EQ(s.draw(frame), "");
  EXPECT_EQ(s.terminal.last_frame_bytes(), 0u);
}

TEST(TerminalTest, ChangedCellsWriteMovesTextAndStyleOnlyWhereNeeded) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> next;
    std::string bytes;
  };
  // Every case starts from a screen showing "abcdef" on row 1 in plain style.
  const Case cases[] = {
      {"one changed cell: its move and its text", [](Frame& f) { text_at(f, 0, 1, "abcXef"); },
       "\x1b[2;4HX"},
      {"adjacent changes share one move", [](Frame& f) { text_at(f, 0, 1, "aXYdef"); },
       "\x1b[2;2HXY"},
      {"separate changes move twice", [](Frame& f) { text_at(f, 0, 1, "Xbcdeg"); },
       "\x1b[2;1HX\x1b[2;6Hg"},
      {"a style change names only what differs and resets at the end",
       [](Frame& f) {
         text_at(f, 0, 1, "abcdef");
         // Styles merge: red covers b and c, then bold is added to c alone. So b needs "31", c
         // only the extra "1", and the frame ends with "0" because the pen is not in its default
         // state.
         f.buffer().set_style(Rect{1, 1, 2, 1}, term::fg(Color::Red));
         f.buffer().set_style(Rect{2, 1, 1, 1}, term::bold());
       },
       "\x1b[2;2H\x1b[31mb\x1b[1mc\x1b[0m"},
      {"bright colours and background",
       [](Frame& f) {
         text_at(f, 0, 1, "abcdef");
         // Both colours go into one sequence: 97 is the bright white foreground and 100 the bright
         // black background.
         f.buffer().set_style(Rect{0, 1, 1, 1}, term::fg(Color::White).with_bg(Color::DarkGray));
       },
       "\x1b[2;1H\x1b[97;100ma\x1b[0m"},
      {"cleared text writes blanks", [](Frame& f) { text_at(f, 0, 1, "abcd"); }, "\x1b[2;5H  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(8, 2);
    // Also uses up the hide-cursor bytes of a first frame, so the cases list the difference alone.
    s.draw([](Frame& f) { text_at(f, 0, 1, "abcdef"); });
    // Each frame starts from an empty buffer, which is why drawing "abcd" over "abcdef" has to
    // write two blanks at columns 5 and 6.
    EXPECT_EQ(s.draw(c.next), c.bytes);
    // The bytes could be as expected and still be wrong for a terminal; this replays them and
    // compares cells and styles.
    EXPECT_EQ(term::describe_difference(s.terminal.current_buffer(), s.backend->screen()), "");
  }
}

TEST(TerminalTest, BoldOffUsesNormalIntensityAndColoursReturnToDefault) {
  Screen s(4, 1);
  s.draw([](Frame& f) { text_at(f, 0, 0, "ab", term::fg(Color::Green).with_bold()); });
  const std::string out = s.draw([](Frame& f) {
    text_at(f, 0, 0, "a", term::fg(Color::Green));
    text_at(f, 1, 0, "b");
  });
  // The frame before ended with a reset, so the pen starts plain: dropping bold from "a" takes
  // only the green, with no intensity code. "39" then brings back the default colour for "b", and
  // with the pen plain again no closing reset follows.
  EXPECT_EQ(out, "\x1b[1;1H\x1b[32ma\x1b[39mb");
  EXPECT_EQ(term::describe_difference(s.terminal.current_buffer(), s.backend->screen()), "");
}

TEST(TerminalTest, WideGlyphsAreWrittenOnceAndTheCursorSkipsTheirSecondCell) {
  Screen s(6, 1);
  // The glyph fills columns 1 and 2 and leaves the cursor on column 3, where "x" belongs, so no
  // move comes between them.
  EXPECT_EQ(s.draw([](Frame& f) { text_at(f, 0, 0, "中x"); }), "\x1b[?25l\x1b[1;1H中x");
  // Replacing the wide glyph by two narrow ones rewrites both cells.
  EXPECT_EQ(s.draw([](Frame& f) { text_at(f, 0, 0, "abx"); }), "\x1b[1;1Hab");
  EXPECT_EQ(s.backend->screen_lines(), Lines{"abx   "});
}

TEST(TerminalTest, ResizeClearsTheScreenAndRedrawsEverything) {
  Screen s(6, 2);
  const auto frame = [](Frame& f) {
    term::Paragraph(term::Line("hi")).render(f.area(), f.buffer());
    // The area is read inside the frame, so the mark follows the new size: at 4 x 3 it lands on
    // (3, 2), written as "\x1b[3;4H".
    text_at(f, f.area().width - 1, f.area().height - 1, "#");
  };
  s.draw(frame);
  s.backend->resize(4, 3);
  // The draw itself notices the new size. It does not hide the cursor again, since a resize does
  // not change that.
  EXPECT_EQ(s.draw(frame), "\x1b[2J\x1b[1;1Hhi\x1b[3;4H#");
  EXPECT_EQ(s.terminal.size(), (Rect{0, 0, 4, 3}));
  EXPECT_EQ(s.backend->screen_lines(), (Lines{"hi  ", "    ", "   #"}));
  EXPECT_EQ(s.draw(frame), "");
}

TEST(TerminalTest, ClearForgetsTheScreenSoTheNextFrameIsWhole) {
  Screen s(5, 1);
  const auto frame = [](Frame& f) { text_at(f, 1, 0, "ok"); };
  s.draw(frame);
  s.backend->take_output();
  ASSERT_TRUE(s.terminal.clear());
  // The clear is written at once rather than with the next draw, and the next frame does not send
  // it a second time.
  EXPECT_EQ(s.backend->take_output(), "\x1b[2J");
  EXPECT_EQ(s.draw(frame), "\x1b[1;2Hok");
}

TEST(TerminalTest, DestructionShowsTheCursorOnlyIfADrawHidIt) {
  {
    auto b = std::make_unique<TestBackend>(3, 1);
    TestBackend* raw = b.get();
    auto t = term::Terminal::create(std::move(b));
    ASSERT_TRUE(t);
    // Even an empty frame hides the cursor.
    t->draw([](Frame&) {});
    EXPECT_TRUE(raw->cursor_hidden());
    auto show = t->show_cursor();
    ASSERT_TRUE(show);
    EXPECT_FALSE(raw->cursor_hidden());
    EXPECT_EQ(raw->take_output(), "\x1b[?25l\x1b[?25h");
  }
  auto b = std::make_unique<TestBackend>(3, 1);
  TestBackend* raw = b.get();
  std::string bytes_seen;
  {
    auto t = term::Terminal::create(std::move(b));
    ASSERT_TRUE(t);
    // Copied while the terminal is alive, because the back end that `raw` points to goes with it.
    // Creating a terminal without drawing writes nothing.
    bytes_seen = raw->output();
  }
  EXPECT_EQ(bytes_seen, "");
}

// A back end whose writes fail on demand, to check the terminal recovers.
class FlakyBackend final : public term::Backend {
 public:
  bool fail_writes = false;
  std::string written;
  // The size never changes, so a clear seen in the output cannot come from a resize.
  term::Result<term::Size> size() override { return term::Size{4, 1}; }
  term::Result<void> write(std::string_view bytes) override {
    // Fails before appending, so `written` holds only the bytes of writes that succeeded.
    if (fail_writes) return term::fail("write: Input/output error");
    written.append(bytes);
    return {};
  }
  term::Result<void> flush() override { return {}; }
};

TEST(TerminalTest, FailedWriteIsReturnedAndTheNextFrameStartsFromACleanScreen) {
  auto b = std::make_unique<FlakyBackend>();
  FlakyBackend* raw = b.get();
  auto t = term::Terminal::create(std::move(b));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->draw([](Frame& f) { text_at(f, 0, 0, "ab"); }));
  raw->fail_writes = true;
  auto r = t->draw([](Frame& f) { text_at(f, 0, 0, "cd"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write: Input/output error");
  raw->fail_writes = false;
  raw->written.clear();
  // The same text as the last frame that succeeded: a difference against that frame would be
  // empty, so the clear and the full text show that the terminal no longer relies on what it
  // believed was on screen.
  ASSERT_TRUE(t->draw([](Frame& f) { text_at(f, 0, 0, "ab"); }));
  EXPECT_EQ(raw->written, "\x1b[2J\x1b[1;1Hab");
}

TEST(TerminalTest, ScreenFollowsTheBuffersOverManyFrames) {
  // Frames that move text, styles and wide glyphs around: after each one the
  // emulated screen must equal the buffer the terminal thinks is shown.
  Screen s(12, 4);
  const char* words[] = {"alpha", "β—γ", "中文", "x", "", "▌●½×", "longer text"};
  const Color colors[] = {Color::Red, Color::Reset, Color::LightCyan, Color::Black};
  for (int frame = 0; frame < 40; ++frame) {
    SCOPED_TRACE(frame);
    s.draw([&](Frame& f) {
      for (std::uint16_t row = 0; row < 4; ++row) {
        // One number picks column, word, colour, bold and background, and the steps 3 and 5 make
        // neighbouring rows and frames differ. Frame 0, row 3 gives k = 15: bold black on red, the
        // word "β—γ" from column 1. Frame 1, row 2 gives k = 13: "longer text" from column 6, cut
        // after "longer" by the 12-cell edge.
        const int k = frame * 3 + row * 5;
        term::Style st = term::fg(colors[k % 4]).with_bold(k % 3 == 0);
        if (k % 5 == 0) st = st.with_bg(colors[(k + 1) % 4]);
        text_at(f, static_cast<std::uint16_t>(k % 7), row, words[k % 7], st);
      }
    });
    // Stops at the first bad frame, since each later frame is drawn as a difference from it.
    ASSERT_EQ(term::describe_difference(s.terminal.current_buffer(), s.backend->screen()), "");
    // The message is built only when the check fails, so the first entry is read only if there is
    // one.
    ASSERT_TRUE(s.backend->unknown_sequences().empty()) << s.backend->unknown_sequences()[0];
  }
}

}  // namespace
