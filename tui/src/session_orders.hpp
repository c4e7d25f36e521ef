// The session's orders: every order seen since connecting, kept by identity
// (its chain id, else its order id), the orders table's rows kept in display
// order as orders arrive, change and go, and the realised P&L of each closing
// order kept current as the orders it depends on change. The screen draws
// from it and the keyed selection finds its row in it, so a frame neither
// sorts nor recomputes anything, whatever the size of the session.
//
// Thread rules: the screen's thread only, like App, which owns it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyed_selection.hpp"
#include "types.hpp"

namespace quorell::tui {

// The statuses after which an order no longer changes.
bool is_terminal_status(const std::optional<std::string>& status);

// An order's identity: its chain id, else its order id; empty when it has
// neither.
std::string order_identity(const Order& o);

class SessionOrders final : public RowKeys {
 public:
  SessionOrders() = default;
  // At most `max_block` rows per block of the rows' storage (at least 2).
  // Tests use small blocks so that few orders cross many block boundaries.
  explicit SessionOrders(std::size_t max_block);
  // Rows point into the orders' own storage, which a move hands over whole;
  // a copy would point into the original, so there is none.
  SessionOrders(SessionOrders&&) noexcept = default;
  SessionOrders& operator=(SessionOrders&&) noexcept = default;
  SessionOrders(const SessionOrders&) = delete;
  SessionOrders& operator=(const SessionOrders&) = delete;

  // Takes `order` in under its identity, replacing the version held. An
  // order without identity cannot be told apart from the next one and is
  // left out (false).
  bool upsert(Order order);
  // Folds every order of `orders` in, the realised P&L settled once at the
  // end rather than after each order.
  void upsert_all(const std::vector<Order>& orders);
  // Forgets the order with this identity; false when there is none.
  bool erase(const std::string& key);
  void clear();

  // The number of orders, which is also the number of rows.
  std::size_t size() const override { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Order* find(const std::string& key) const;

  // Rows in display order: newest first by transaction time, else issue
  // time (an order with neither last); orders of equal time by identity.
  // `index` must be below size().
  const Order& row(std::size_t index) const;
  const std::string& key_at(std::size_t index) const override;
  // The row of the order with this identity.
  std::optional<std::size_t> index_of(const std::string& key) const override;

  // The realised profit of a finished closing order: its fill matched first
  // in, first out against the finished opening fills of the same instrument
  // (taken in time order, whatever their time against the close's). Absent
  // for every other order, and for a close while its instrument has no
  // opening fill at all.
  std::optional<double> realised_pnl(const std::string& key) const;
  std::optional<double> realised_pnl_at(std::size_t index) const;
  // The session's running realised P&L after each closing order that has
  // one, oldest first.
  const std::vector<double>& realised_pnl_series() const;

  // Calls f(identity, order) for every order, in order of identity.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [key, entry] : entries_) f(key, entry.order);
  }

 private:
  struct Entry {
    const std::string* key = nullptr;  // the map's own key
    Order order;
    std::optional<double> pnl;
    bool in_book = false;  // counted in its instrument's book
  };
  // Display order (see row()).
  struct RowBefore {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  // Time order, the order in which fills are matched: oldest first, orders
  // of equal time by identity.
  struct Chronological {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  // An instrument's finished opening and closing orders, the only ones its
  // realised P&L depends on.
  using Book = std::set<Entry*, Chronological>;

  const Entry& entry_at(std::size_t index) const;
  void rows_insert(Entry* e);
  void rows_erase(const Entry* e);
  std::size_t block_of(const Entry* e) const;
  // Takes the entry out of (into) its instrument's book, the book marked
  // for a recount. Out must run before the entry's order changes.
  void book_out(Entry* e);
  void book_in(Entry* e);
  // Takes one order in, leaving the books' recount to settle_books.
  template <typename O>
  bool take(O&& order);
  void settle_books();
  static void recount(const Book& book);

  // An insertion moves at most a block's pointers (4 KB here), and finding
  // a row by index searches one start per block (20 for 10,000 orders).
  std::size_t max_block_ = 512;
  std::map<std::string, Entry> entries_;
  // The rows, as consecutive sorted blocks of at most max_block_ rows, so
  // that an insertion moves at most one block's pointers and a row's index
  // is its block's start plus its place in the block.
  std::vector<std::vector<Entry*>> blocks_;
  std::vector<std::size_t> block_starts_;
  std::unordered_map<std::string, Book> books_;
  std::set<std::string> dirty_books_;
  // Built when first asked for after a change.
  mutable std::vector<double> series_;
  mutable bool series_stale_ = false;
};

}  // namespace quorell::tui
