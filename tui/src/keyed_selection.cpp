// A table selection kept by row key (see keyed_selection.hpp).
#include "keyed_selection.hpp"

#include <algorithm>

namespace quorell::tui {

std::optional<std::size_t> KeyedSelection::locate(const std::vector<std::string>& keys) {
  if (!key_) return std::nullopt;
  const auto it = std::find(keys.begin(), keys.end(), *key_);
  if (it == keys.end()) {
    key_.reset();
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - keys.begin());
}

void KeyedSelection::select_index(const std::vector<std::string>& keys, std::size_t index) {
  if (index < keys.size()) {
    key_ = keys[index];
  } else {
    key_.reset();
  }
}

void KeyedSelection::up(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  const auto at = locate(keys);
  select_index(keys, !at || *at == 0 ? keys.size() - 1 : *at - 1);
}

void KeyedSelection::down(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  const auto at = locate(keys);
  select_index(keys, (at.value_or(0) + 1) % keys.size());
}

void KeyedSelection::follow(term::TableState& table, const std::vector<std::string>& keys) {
  if (table.selected != shown_) {
    if (table.selected) {
      select_index(keys, *table.selected);
    } else {
      key_.reset();
    }
  }
  table.selected = locate(keys);
  if (keys.empty()) table.offset = 0;
  shown_ = table.selected;
}

}  // namespace quorell::tui
