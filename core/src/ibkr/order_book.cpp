// Every order of one TWS connection, by identity (see order_book.hpp).
#include "ibkr/order_book.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ibkr/account_data.hpp"
#include "ibkr/types.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

// A code listed nowhere below counts as a rejection, so on_error marks the order rejected unless
// its last status is already past that point.
OrderErrorKind classify_order_error(int code) {
  if (code == 202) return OrderErrorKind::Cancelled;
  if (code == 161 || code == 10147 || code == 10148) return OrderErrorKind::CancelRefused;
  // 399 order warnings, 404 (shares located, the order is held), the
  // 2100-2199 notices, 10167 (delayed data shown) and the connectivity
  // notices leave the order alive.
  if (code == 399 || code == 404 || (code >= 2100 && code <= 2199) || code == 10167 ||
      (code >= 1100 && code <= 1102)) {
    return OrderErrorKind::Notice;
  }
  return OrderErrorKind::Rejection;
}

// Accepts one optional sign followed by digits only, so "17" and "-5" parse, while "", "+" and a
// pair key such as "3/17" give nullopt. The range check comes before the cast because a larger
// value would not survive the narrowing to int32_t.
std::optional<int32_t> parse_order_id(const std::string& text) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  auto v = tws::parse_integer(text);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

namespace {

// TWS statuses after which an error can no longer mean "not placed": the
// order reached the exchange or is finished.
bool past_rejection(const std::string& status) {
  return status == "Submitted" || status == "Filled" || status == "Cancelled" ||
         status == "ApiCancelled" || status == "PendingCancel";
}

}  // namespace

// Finds or creates the one entry of an order; the caller must hold mutex_. The permanent id is
// looked up first, then the client and order id pair. Say client 3 places order 17: the key
// becomes "3/17". When TWS later reports that pair with permanent id 9001, the pair finds the same
// entry and 9001 becomes a second way to it, with the key unchanged.
OrderBook::Entry& OrderBook::entry_for(int client_id, int32_t order_id, int64_t perm_id) {
  std::string key;
  if (perm_id > 0) {
    if (auto it = key_of_perm_.find(perm_id); it != key_of_perm_.end()) key = it->second;
  }
  if (key.empty() && order_id > 0) {
    if (auto it = key_of_id_.find({client_id, order_id}); it != key_of_id_.end()) key = it->second;
  }
  if (key.empty()) {
    // The permanent id once TWS has given one; until then the pair that
    // names the order within this login. Either stays the key for good.
    key = perm_id > 0 ? std::to_string(perm_id) : fmt::format("{}/{}", client_id, order_id);
  }
  Entry& e = by_key_[key];
  // An empty key means operator[] has just created the entry. Its client and order id are set only
  // then; later calls add index entries but leave these fields alone.
  if (e.key.empty()) {
    e.key = key;
    e.client_id = client_id;
    e.order_id = order_id;
  }
  if (perm_id > 0) {
    e.perm_id = perm_id;
    key_of_perm_[perm_id] = key;
  }
  // Order ids of zero or below are not indexed, since they don't single out one order.
  if (order_id > 0) key_of_id_[{client_id, order_id}] = key;
  return e;
}

void OrderBook::placed(int32_t order_id, const std::string& symbol, const tws::Order& order) {
  std::lock_guard lock(mutex_);
  Entry& e = entry_for(client_id_, order_id, 0);
  e.symbol = symbol;
  e.ticket = order;
}

// Needs an entry with an open order or a ticket, because the second branch dereferences the ticket
// unchecked; callers test for this first.
Order OrderBook::build(const Entry& e) const {
  Order o;
  if (e.open) {
    o = order_from_ibkr(*e.open, e.status ? &*e.status : nullptr);
  } else {
    // Only what this connection sent is known: TWS has not confirmed it.
    tws::OpenOrder sent;
    sent.order_id = e.order_id;
    sent.contract.symbol = e.symbol.value_or("");
    sent.action = e.ticket->action;
    sent.total_quantity = e.ticket->total_quantity;
    sent.order_type = e.ticket->order_type;
    sent.lmt_price = e.ticket->lmt_price;
    sent.tif = e.ticket->tif;
    sent.account = e.ticket->account;
    sent.client_id = e.client_id;
    sent.status = "PendingSubmit";
    o = order_from_ibkr(sent, e.status ? &*e.status : nullptr);
  }
  o.order_chain_id = e.key;
  // A recorded rejection outranks whatever status TWS reported. A cancellation outranks all but a
  // complete fill, so an order that filled before its cancel took effect still shows as filled.
  if (e.reject_reason) {
    o.status = "REJECTED";
    o.reject_reason = e.reject_reason;
  } else if (e.cancelled && o.status != "FILLED") {
    o.status = "CANCELLED";
  }
  return o;
}

std::optional<Order> OrderBook::on_open_order(const tws::OpenOrder& data) {
  std::lock_guard lock(mutex_);
  // Only this connection's own ids are passed on, as each API client numbers its orders
  // separately.
  if (data.client_id == client_id_) ids_.saw(data.order_id);
  Entry& e = entry_for(data.client_id, data.order_id, data.perm_id);
  e.open = data;
  return build(e);
}

std::optional<Order> OrderBook::on_status(const tws::OrderStatus& status) {
  std::lock_guard lock(mutex_);
  if (status.client_id == client_id_) ids_.saw(status.order_id);
  Entry& e = entry_for(status.client_id, status.order_id, status.perm_id);
  e.status = status;
  if (status.status == "Cancelled" || status.status == "ApiCancelled") e.cancelled = true;
  // A status can arrive before the order's details. It is kept in the entry, and the next
  // on_open_order builds the row with it.
  if (!e.open && !e.ticket) return std::nullopt;
  return build(e);
}

// Gives a final state to confirmed orders that TWS no longer lists. Both arguments must be
// complete: an unlisted order whose executions don't add up to its total is settled as cancelled.
// The entries of listed are book keys, as found in order_chain_id.
std::vector<Order> OrderBook::settle_absent(const std::vector<std::string>& listed,
                                            const std::vector<tws::ExecDetails>& executions) {
  std::lock_guard lock(mutex_);
  std::vector<Order> settled;
  for (auto& [key, e] : by_key_) {
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    // Only orders TWS confirmed: one it never acknowledged has its own
    // answer (or unknown fate) on the way.
    if (!e.open || e.reject_reason || e.cancelled) continue;
    const Order now = build(e);
    if (!now.status || *now.status == "FILLED" || *now.status == "CANCELLED" ||
        *now.status == "REJECTED") {
      continue;
    }
    double shares = 0.0;
    double value = 0.0;
    for (const auto& x : executions) {
      // Zero means an id is not set, so it is excluded; otherwise unrelated orders without ids
      // would match each other.
      const bool same = (e.perm_id != 0 && x.perm_id == e.perm_id) ||
                        (x.order_id != 0 && x.order_id == e.order_id && x.client_id == e.client_id);
      if (!same || !x.shares) continue;
      shares += *x.shares;
      value += *x.shares * x.price;
    }
    const double total = e.open->total_quantity.value_or(0.0);
    // For a total of 100, fills of 60 at 10 and 40 at 11 give a value of 1040, an average of 10.4
    // and Filled. With the first fill alone, 40 remain, the average is 10 and the order becomes
    // Cancelled.
    tws::OrderStatus status = e.status.value_or(tws::OrderStatus{});
    status.order_id = e.order_id;
    status.perm_id = e.perm_id;
    status.client_id = e.client_id;
    status.filled = shares;
    status.remaining = std::max(total - shares, 0.0);
    status.avg_fill_price = shares > 0 ? value / shares : 0.0;
    // The tolerance absorbs rounding in summed fractional shares: ten fills of 0.1 add up to
    // slightly less than 1.
    if (shares > 0 && total > 0 && shares >= total - 1e-9) {
      status.status = "Filled";
    } else {
      status.status = "Cancelled";
      e.cancelled = true;
    }
    e.status = status;
    settled.push_back(build(e));
  }
  return settled;
}

OrderBook::ErrorOutcome OrderBook::on_error(const tws::ErrorMessage& error) {
  std::lock_guard lock(mutex_);
  ErrorOutcome out;
  // An error carries no client id, so it is looked up under this connection's own. An id the book
  // doesn't know yields an empty outcome.
  auto found = key_of_id_.find({client_id_, error.id});
  if (found == key_of_id_.end()) return out;
  Entry& e = by_key_.at(found->second);
  const bool shown = e.open || e.ticket;
  const std::string text = tws_error_text(error);
  switch (classify_order_error(error.code)) {
    case OrderErrorKind::Rejection: {
      // The latest status message wins over the one in the open order. With neither, the empty
      // text lets the rejection stand.
      const std::string status = e.status ? e.status->status : e.open ? e.open->status : "";
      if (past_rejection(status)) {
        // A refused modification of a live order: the order itself stands.
        out.notice = fmt::format("Order {}: {}", e.key, text);
        return out;
      }
      e.reject_reason = text;
      out.notice = fmt::format("Order {} rejected: {}", error.id, text);
      if (shown) out.order = build(e);
      return out;
    }
    case OrderErrorKind::Cancelled:
      e.cancelled = true;
      if (shown) out.order = build(e);
      return out;
    case OrderErrorKind::CancelRefused:
      out.notice = fmt::format("Cancel of order {} refused: {}", error.id, text);
      return out;
    case OrderErrorKind::Notice:
      out.notice = fmt::format("Order {}: {}", error.id, text);
      return out;
  }
  return out;
}

// The text is tried as a book key first and as this client's order number second, so a permanent
// id used as a key wins over an equal order number.
Result<OrderBook::Cancellable> OrderBook::cancellable(const std::string& shown) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(shown);
  if (it == by_key_.end()) {
    auto id = parse_order_id(shown);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", shown)));
    auto known = key_of_id_.find({client_id_, *id});
    // A well-formed number unknown to the book is passed through, leaving the answer to TWS.
    if (known == key_of_id_.end()) return Cancellable{*id, shown};
    it = by_key_.find(known->second);
  }
  const Entry& e = it->second;
  if (e.order_id <= 0) {
    return fail(Error::config(
        fmt::format("Order {} was entered in TWS: cancel it in TWS", e.key)));
  }
  if (e.client_id != client_id_) {
    return fail(Error::config(fmt::format(
        "Order {} belongs to API client {}: cancel it from that client or in TWS", e.key,
        e.client_id)));
  }
  return Cancellable{e.order_id, e.key};
}

}  // namespace quorell::ibkr
