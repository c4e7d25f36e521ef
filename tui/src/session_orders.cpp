// The session's orders by identity, their rows in display order and their
// realised P&L, all kept current as orders change (see session_orders.hpp).
#include "session_orders.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

namespace quorell::tui {
namespace {

const std::string NO_TIME;

// What the rows are sorted by: the transaction time, else the issue time,
// else nothing (which sorts last).
const std::string& time_key(const Order& order) {
  if (order.transaction_time) return *order.transaction_time;
  if (order.issue_time) return *order.issue_time;
  return NO_TIME;
}

const std::optional<std::string>& first_leg_effect(const Order& order) {
  static const std::optional<std::string> none;
  if (!order.legs || order.legs->empty()) return none;
  return order.legs->front().position_effect;
}

// A finished opening or closing order of a named instrument: the only
// orders a realised P&L depends on.
bool booked(const Order& o) {
  if (!o.instrument || o.instrument->empty() || !is_terminal_status(o.status)) return false;
  const auto& effect = first_leg_effect(o);
  return effect && (*effect == "OPENING" || *effect == "CLOSING");
}

// Whether a new version of a booked order (at the same time) leaves its
// instrument's P&L as it was. Platforms send the whole list of orders again
// on each change, so most versions are the same order once more.
bool same_pnl_inputs(const Order& a, const Order& b) {
  return a.instrument == b.instrument && first_leg_effect(a) == first_leg_effect(b) &&
         a.average_price == b.average_price && a.filled_quantity == b.filled_quantity &&
         (a.side == "BUY") == (b.side == "BUY");
}

}  // namespace

bool is_terminal_status(const std::optional<std::string>& status) {
  if (!status) return false;
  for (const char* s : {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"})
    if (*status == s) return true;
  return false;
}

std::string order_identity(const Order& o) {
  if (o.order_chain_id) return *o.order_chain_id;
  if (o.order_id) return *o.order_id;
  return "";
}

bool SessionOrders::RowBefore::operator()(const Entry* a, const Entry* b) const {
  const int c = time_key(a->order).compare(time_key(b->order));
  if (c != 0) return c > 0;
  return *a->key < *b->key;
}

bool SessionOrders::Chronological::operator()(const Entry* a, const Entry* b) const {
  const int c = time_key(a->order).compare(time_key(b->order));
  if (c != 0) return c < 0;
  return *a->key < *b->key;
}

SessionOrders::SessionOrders(std::size_t max_block)
    : max_block_(std::max<std::size_t>(max_block, 2)) {}

bool SessionOrders::upsert(Order order) {
  const bool taken = take(std::move(order));
  settle_books();
  return taken;
}

void SessionOrders::upsert_all(const std::vector<Order>& orders) {
  for (const Order& order : orders) take(order);
  settle_books();
}

template <typename O>
bool SessionOrders::take(O&& order) {
  std::string key = order_identity(order);
  if (key.empty()) return false;
  auto [it, inserted] = entries_.try_emplace(std::move(key));
  Entry& e = it->second;
  if (inserted) {
    e.key = &it->first;
    e.order = std::forward<O>(order);
    rows_insert(&e);
    book_in(&e);
    series_stale_ = true;
    return true;
  }
  // Only a new time moves the row; only a change of what the P&L is made of
  // (or of the time, which orders the fills) recounts the instrument.
  const bool moves = time_key(e.order) != time_key(order);
  const bool will_book = booked(order);
  const bool rebook =
      moves || e.in_book != will_book || (e.in_book && !same_pnl_inputs(e.order, order));
  if (moves) rows_erase(&e);
  if (rebook) book_out(&e);
  e.order = std::forward<O>(order);
  if (moves) {
    rows_insert(&e);
    series_stale_ = true;
  }
  if (rebook) book_in(&e);
  return true;
}

bool SessionOrders::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  rows_erase(&e);
  book_out(&e);
  entries_.erase(it);
  series_stale_ = true;
  settle_books();
  return true;
}

void SessionOrders::clear() {
  entries_.clear();
  blocks_.clear();
  block_starts_.clear();
  books_.clear();
  dirty_books_.clear();
  series_.clear();
  series_stale_ = false;
}

const Order* SessionOrders::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.order;
}

const SessionOrders::Entry& SessionOrders::entry_at(std::size_t index) const {
  const auto after = std::upper_bound(block_starts_.begin(), block_starts_.end(), index);
  const auto b = static_cast<std::size_t>(after - block_starts_.begin()) - 1;
  return *blocks_[b][index - block_starts_[b]];
}

const Order& SessionOrders::row(std::size_t index) const { return entry_at(index).order; }

const std::string& SessionOrders::key_at(std::size_t index) const { return *entry_at(index).key; }

std::optional<double> SessionOrders::realised_pnl_at(std::size_t index) const {
  return entry_at(index).pnl;
}

std::optional<std::size_t> SessionOrders::index_of(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Entry* e = &it->second;
  const std::size_t b = block_of(e);
  const auto& block = blocks_[b];
  const auto at = std::lower_bound(block.begin(), block.end(), e, RowBefore{});
  return block_starts_[b] + static_cast<std::size_t>(at - block.begin());
}

std::optional<double> SessionOrders::realised_pnl(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.pnl;
}

const std::vector<double>& SessionOrders::realised_pnl_series() const {
  if (series_stale_) {
    series_.clear();
    double total = 0;
    // Oldest first: the rows from the last.
    for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
      for (auto e = block->rbegin(); e != block->rend(); ++e) {
        if (!(*e)->pnl) continue;
        total += *(*e)->pnl;
        series_.push_back(total);
      }
    }
    series_stale_ = false;
  }
  return series_;
}

std::size_t SessionOrders::block_of(const Entry* e) const {
  // The first block whose last row is not before e; past the last row, the
  // last block (where a new oldest row goes).
  const auto it = std::partition_point(
      blocks_.begin(), blocks_.end(),
      [e](const std::vector<Entry*>& block) { return RowBefore{}(block.back(), e); });
  return std::min(static_cast<std::size_t>(it - blocks_.begin()), blocks_.size() - 1);
}

void SessionOrders::rows_insert(Entry* e) {
  if (blocks_.empty()) {
    blocks_.push_back({e});
    block_starts_.push_back(0);
    return;
  }
  const std::size_t b = block_of(e);
  std::vector<Entry*>& block = blocks_[b];
  block.insert(std::lower_bound(block.begin(), block.end(), e, RowBefore{}), e);
  for (std::size_t later = b + 1; later < blocks_.size(); ++later) ++block_starts_[later];
  if (block.size() <= max_block_) return;
  const std::size_t half = block.size() / 2;
  std::vector<Entry*> upper(block.begin() + static_cast<std::ptrdiff_t>(half), block.end());
  block.resize(half);
  const std::size_t start = block_starts_[b] + half;
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  block_starts_.insert(block_starts_.begin() + static_cast<std::ptrdiff_t>(b + 1), start);
}

void SessionOrders::rows_erase(const Entry* e) {
  // The entry's order still has the time it was inserted with, so the search
  // finds it where it went in.
  const std::size_t b = block_of(e);
  std::vector<Entry*>& block = blocks_[b];
  block.erase(std::lower_bound(block.begin(), block.end(), e, RowBefore{}));
  for (std::size_t later = b + 1; later < blocks_.size(); ++later) --block_starts_[later];
  if (!block.empty()) return;
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  block_starts_.erase(block_starts_.begin() + static_cast<std::ptrdiff_t>(b));
}

void SessionOrders::book_out(Entry* e) {
  if (!e->in_book) return;
  const std::string& instrument = *e->order.instrument;
  if (auto book = books_.find(instrument); book != books_.end()) book->second.erase(e);
  dirty_books_.insert(instrument);
  e->in_book = false;
  e->pnl.reset();
  series_stale_ = true;
}

void SessionOrders::book_in(Entry* e) {
  if (!booked(e->order)) return;
  const std::string& instrument = *e->order.instrument;
  books_[instrument].insert(e);
  dirty_books_.insert(instrument);
  e->in_book = true;
  series_stale_ = true;
}

void SessionOrders::settle_books() {
  for (const std::string& instrument : dirty_books_) {
    auto book = books_.find(instrument);
    if (book == books_.end()) continue;
    if (book->second.empty()) {
      books_.erase(book);
    } else {
      recount(book->second);
    }
  }
  dirty_books_.clear();
}

void SessionOrders::recount(const Book& book) {
  // Every finished opening fill becomes a lot, oldest first; then every
  // finished close, oldest first, takes from the oldest lots.
  struct Lot {
    double price;
    double quantity;
  };
  std::deque<Lot> lots;
  for (Entry* e : book) {
    e->pnl.reset();
    const Order& o = e->order;
    if (*first_leg_effect(o) != "OPENING") continue;
    if (!o.average_price || !o.filled_quantity || *o.filled_quantity == 0.0) continue;
    lots.push_back(Lot{*o.average_price, std::fabs(*o.filled_quantity)});
  }
  // Without an opening fill of the instrument a close has no P&L at all (an
  // instrument whose lots were all used up gives 0).
  if (lots.empty()) return;
  for (Entry* e : book) {
    const Order& o = e->order;
    if (*first_leg_effect(o) != "CLOSING" || !o.average_price) continue;
    double q = std::fabs(o.filled_quantity.value_or(0.0));
    if (!(q > 0)) continue;
    const bool buy = o.side && *o.side == "BUY";
    const double close = *o.average_price;
    double total = 0.0;
    while (q > 0 && !lots.empty()) {
      Lot& lot = lots.front();
      const double m = std::min(q, lot.quantity);
      total += buy ? (lot.price - close) * m : (close - lot.price) * m;
      lot.quantity -= m;
      q -= m;
      if (lot.quantity < 0.0001) lots.pop_front();
    }
    e->pnl = total;
  }
}

}  // namespace quorell::tui
