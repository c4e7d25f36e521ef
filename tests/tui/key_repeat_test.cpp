// The repeat filter: a held key's auto-repeat and a burst of identical keys
// are repeats, deliberate presses are not.
#include "key_repeat.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorell::tui {
namespace {

using std::chrono::milliseconds;

// Builds a plain press unless told otherwise, so a stream spells out only the modifier or event
// kind that matters to it.
term::KeyEvent key(char32_t c, term::Modifiers m = term::NONE,
                   term::KeyKind kind = term::KeyKind::Press) {
  return term::KeyEvent{term::KeyCode::character(c), m, kind};
}

// Feeds keys at the given offsets (ms) and returns which were repeats.
std::vector<bool> run(RepeatFilter& filter,
                      const std::vector<std::pair<int, term::KeyEvent>>& keys) {
  // Times are computed from one base and passed in, so no test sleeps and the gaps are exact.
  const auto t0 = RepeatFilter::Clock::now();
  std::vector<bool> out;
  for (const auto& [ms, k] : keys) out.push_back(filter.is_repeat(k, t0 + milliseconds(ms)));
  return out;
}

TEST(RepeatFilter, ATableOfKeyStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, term::KeyEvent>> keys;
    std::vector<bool> repeats;
  };
  // A held key: the first press acts, then 30 repeats 33 ms apart never do.
  std::vector<std::pair<int, term::KeyEvent>> held;
  std::vector<bool> held_repeats;
  // The 31 presses run from 0 to 990 ms. The one at 132 ms is more than 100 ms after the first and
  // must still be a repeat, so the window counts from the previous key, not from the last one that
  // acted.
  for (int i = 0; i <= 30; ++i) {
    held.emplace_back(i * 33, key('!'));
    held_repeats.push_back(i > 0);
  }
  // The window's end is exclusive: 99 ms is a repeat, 100 ms is not. In the three-key case the
  // second '!' comes 20 ms after the first but follows '@', so only the key just before counts. A
  // marked repeat is one even after 500 ms.
  const Case cases[] = {
      {"ten keys in one burst",
       {{0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')},
        {0, key('!')}},
       {false, true, true, true, true, true, true, true, true, true}},
      {"auto-repeat every 33 ms for a second", held, held_repeats},
      {"two deliberate presses", {{0, key('!')}, {250, key('!')}}, {false, false}},
      {"just outside the window", {{0, key('!')}, {100, key('!')}}, {false, false}},
      {"just inside the window", {{0, key('!')}, {99, key('!')}}, {false, true}},
      {"different keys are never repeats",
       {{0, key('!')}, {10, key('@')}, {20, key('!')}},
       {false, false, false}},
      {"same character, other modifiers",
       {{0, key('1')}, {10, key('1', term::ALT)}},
       {false, false}},
      {"a terminal's own repeat mark",
       {{0, key('!')}, {500, key('!', term::NONE, term::KeyKind::Repeat)}},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new filter, so no key carries over from the case before.
    RepeatFilter filter(milliseconds(100));
    EXPECT_EQ(run(filter, c.keys), c.repeats);
  }
}

TEST(RepeatFilter, AZeroWindowOnlyDropsMarkedRepeatsAndResetForgets) {
  // With a zero window even a gap of 0 ms is not inside it, so only the terminal's own mark
  // counts.
  RepeatFilter off(milliseconds(0));
  EXPECT_EQ(
      run(off, {{0, key('!')}, {0, key('!')}, {0, key('!', term::NONE, term::KeyKind::Repeat)}}),
      (std::vector<bool>{false, false, true}));
  RepeatFilter filter(milliseconds(100));
  const auto t0 = RepeatFilter::Clock::now();
  EXPECT_FALSE(filter.is_repeat(key('!'), t0));
  // Without the reset, the same key 5 ms later would be a repeat.
  filter.reset();
  EXPECT_FALSE(filter.is_repeat(key('!'), t0 + milliseconds(5)));
}

}  // namespace
}  // namespace quorell::tui
