// Selection by row key: the selected order stays selected whatever moves it,
// and a vanished row leaves nothing selected.
#include "keyed_selection.hpp"

#include <gtest/gtest.h>

namespace quorell::tui {
namespace {

using Keys = std::vector<std::string>;

TEST(KeyedSelection, FollowsItsRowWhenTheRowsMove) {
  KeyedSelection s;
  const Keys before{"A", "B", "C"};
  s.select_index(before, 1);
  EXPECT_EQ(s.locate(before), 1u);
  // A newer order arrives on top and B moves down: the selection follows B.
  const Keys after{"D", "A", "B", "C"};
  EXPECT_EQ(s.locate(after), 2u);
  EXPECT_EQ(s.key(), "B");
}

TEST(KeyedSelection, AVanishedRowLeavesNothingSelected) {
  KeyedSelection s;
  s.select("B");
  EXPECT_EQ(s.locate(Keys{"A", "C"}), std::nullopt);
  EXPECT_EQ(s.key(), std::nullopt);
  // It does not come back by itself when the key shows up again.
  EXPECT_EQ(s.locate(Keys{"A", "B"}), std::nullopt);
  s.select_index(Keys{"A"}, 3);
  EXPECT_EQ(s.key(), std::nullopt);
}

TEST(KeyedSelection, TheDrawnTableFollowsTheKey) {
  KeyedSelection s;
  term::TableState table;
  s.down(Keys{"A", "B", "C"});
  s.follow(table, Keys{"A", "B", "C"});
  EXPECT_EQ(table.selected, 1u);
  // The rows re-sort: the table's index moves with B.
  s.follow(table, Keys{"C", "A", "B"});
  EXPECT_EQ(table.selected, 2u);
  // B is gone: nothing is selected, and the emptied table scrolls home.
  table.offset = 3;
  s.follow(table, Keys{});
  EXPECT_EQ(table.selected, std::nullopt);
  EXPECT_EQ(table.offset, 0u);
  // A selection set on the table from elsewhere is adopted.
  table.selected = 0;
  s.follow(table, Keys{"C", "A"});
  EXPECT_EQ(s.key(), "C");
  s.follow(table, Keys{"A", "C"});
  EXPECT_EQ(table.selected, 1u);
  // So is a reset.
  table.selected.reset();
  s.follow(table, Keys{"A", "C"});
  EXPECT_EQ(s.key(), std::nullopt);
}

TEST(KeyedSelection, UpAndDownWrapAndStartFromNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> start;
    bool down;
    Keys keys;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"down from nothing takes the second row", std::nullopt, true, {"A", "B", "C"}, "B"},
      {"down from nothing with one row", std::nullopt, true, {"A"}, "A"},
      {"up from nothing takes the last row", std::nullopt, false, {"A", "B", "C"}, "C"},
      {"down wraps", "C", true, {"A", "B", "C"}, "A"},
      {"up wraps", "A", false, {"A", "B", "C"}, "C"},
      {"down moves by one", "A", true, {"A", "B", "C"}, "B"},
      {"up moves by one", "C", false, {"A", "B", "C"}, "B"},
      {"a vanished key moves as from nothing", "Z", true, {"A", "B", "C"}, "B"},
      {"no rows, nothing changes", "A", true, {}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedSelection s;
    if (c.start) s.select(*c.start);
    if (c.down) {
      s.down(c.keys);
    } else {
      s.up(c.keys);
    }
    EXPECT_EQ(s.key(), c.expected);
  }
}

}  // namespace
}  // namespace quorell::tui
