// A table's selection kept as the selected row's key (an order's chain id or
// id, a position's id) rather than its index, so that rows that move under
// the cursor — a newer order arrives on top of the orders table — never
// change what the trading keys act on. After every change of the rows the key is looked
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

// A table's rows as a selection sees them, in display order: how many, the
// key of a row, and the row of a key. The orders table answers from the
// session's orders without listing every key.
class RowKeys {
 public:
  virtual ~RowKeys() = default;
  virtual std::size_t size() const = 0;
  // `index` must be below size().
  virtual const std::string& key_at(std::size_t index) const = 0;
  // The first row with this key.
  virtual std::optional<std::size_t> index_of(const std::string& key) const = 0;
};

// Rows given as the list of their keys.
class KeyList final : public RowKeys {
 public:
  explicit KeyList(const std::vector<std::string>& keys) : keys_(keys) {}
  std::size_t size() const override { return keys_.size(); }
  const std::string& key_at(std::size_t index) const override { return keys_[index]; }
  std::optional<std::size_t> index_of(const std::string& key) const override;

 private:
  const std::vector<std::string>& keys_;
};

class KeyedSelection {
 public:
  // The selected key, if any.
  const std::optional<std::string>& key() const { return key_; }

  // The row of the selected key among `rows`, or nothing — the selection is
  // then dropped, so a row that comes back later under the same key is not
  // silently selected again.
  std::optional<std::size_t> locate(const RowKeys& rows);

  void select(const std::string& key) { key_ = key; }
  // Selects the row at `index` of `rows`; nothing when out of range.
  void select_index(const RowKeys& rows, std::size_t index);
  void clear() { key_.reset(); }

  // Up and Down: the previous or next row, wrapping around; with nothing
  // selected Up takes the last row and Down the second (or the only) one.
  void up(const RowKeys& rows);
  void down(const RowKeys& rows);

  // Puts the selected key's row into the drawn table's state. A table whose
  // selection was set from elsewhere since the last call (a reset, a test)
  // is taken as the new selection first.
  void follow(term::TableState& table, const RowKeys& rows);

  // The same, for rows given as the list of their keys.
  std::optional<std::size_t> locate(const std::vector<std::string>& keys) {
    return locate(KeyList(keys));
  }
  void select_index(const std::vector<std::string>& keys, std::size_t index) {
    select_index(KeyList(keys), index);
  }
  void up(const std::vector<std::string>& keys) { up(KeyList(keys)); }
  void down(const std::vector<std::string>& keys) { down(KeyList(keys)); }
  void follow(term::TableState& table, const std::vector<std::string>& keys) {
    follow(table, KeyList(keys));
  }

 private:
  std::optional<std::string> key_;
  std::optional<std::size_t> shown_;
};

}  // namespace quorell::tui
