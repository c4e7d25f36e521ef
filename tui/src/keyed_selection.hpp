// A table's selection kept as the selected row's key (an order's chain id or
// id, a position's id) rather than its index, so that rows that move under
// the cursor — the orders table re-sorts on every update — never change what
// the trading keys act on. After every change of the rows the key is looked
// up again; when its row is gone nothing is selected, and a key that needs a
// row says so.
//
// Thread rules: owned by the screen's thread, like the tables it serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <term/table.hpp>
#include <vector>

namespace quorell::tui {

class KeyedSelection {
 public:
  // The selected key, if any.
  const std::optional<std::string>& key() const { return key_; }

  // The row of the selected key among `keys` (the rows in display order),
  // or nothing — the selection is then dropped, so a row that comes back
  // later under the same key is not silently selected again.
  std::optional<std::size_t> locate(const std::vector<std::string>& keys);

  void select(const std::string& key) { key_ = key; }
  // Selects the row at `index` of `keys`; nothing when out of range.
  void select_index(const std::vector<std::string>& keys, std::size_t index);
  void clear() { key_.reset(); }

  // Up and Down: the previous or next row, wrapping around; with nothing
  // selected Up takes the last row and Down the second (or the only) one.
  void up(const std::vector<std::string>& keys);
  void down(const std::vector<std::string>& keys);

  // Puts the selected key's row into the drawn table's state. A table whose
  // selection was set from elsewhere since the last call (a reset, a test)
  // is taken as the new selection first.
  void follow(term::TableState& table, const std::vector<std::string>& keys);

 private:
  std::optional<std::string> key_;
  std::optional<std::size_t> shown_;
};

}  // namespace quorell::tui
