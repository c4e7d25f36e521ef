// A table selection kept by row key (see keyed_selection.hpp).
#include "keyed_selection.hpp"

#include <algorithm>

namespace quorell::tui {

// Keeps a cursor on a row's key: each move looks up the key's present index, steps from there and
// stores the key it lands on, while follow() carries the result to and from the drawn table.
std::optional<std::size_t> KeyList::index_of(const std::string& key) const {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys_.begin());
}

std::optional<std::size_t> KeyedSelection::locate(const RowKeys& rows) {
  if (!key_) return std::nullopt;
  const auto at = rows.index_of(*key_);
  if (!at) key_.reset();
  return at;
}

void KeyedSelection::select_index(const RowKeys& rows, std::size_t index) {
  if (index < rows.size()) {
    key_ = rows.key_at(index);
  } else {
    key_.reset();
  }
}

void KeyedSelection::up(const RowKeys& rows) {
  if (rows.size() == 0) return;
  const auto at = locate(rows);
  // A key whose row is gone counts as no selection, so Up then starts from the last row.
  select_index(rows, !at || *at == 0 ? rows.size() - 1 : *at - 1);
}

void KeyedSelection::down(const RowKeys& rows) {
  if (rows.size() == 0) return;
  const auto at = locate(rows);
  select_index(rows, (at.value_or(0) + 1) % rows.size());
}

void KeyedSelection::follow(term::TableState& table, const RowKeys& rows) {
  // An index other than the one written last time was set from outside, so it is adopted before
  // the next lines overwrite it.
  if (table.selected != shown_) {
    if (table.selected) {
      select_index(rows, *table.selected);
    } else {
      key_.reset();
    }
  }
  table.selected = locate(rows);
  if (rows.size() == 0) table.offset = 0;
  shown_ = table.selected;
}

}  // namespace quorell::tui
