// The IBKR handle's connection slot, account and trading operations (see
// handle.hpp).
#include "ibkr/handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "diagnostics.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/close_position.hpp"
#include "ibkr/quotes.hpp"
#include "ibkr/types.hpp"
#include "try.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

namespace {

// How long a lookup (symbol search, contract details) waits for TWS.
constexpr std::chrono::seconds LOOKUP_TIMEOUT{10};

}  // namespace

// The shutdown flag, client, book and position requests are shared with the caller. connect gives
// the same flag to the streamer, so setting it in disconnect reaches the streamer as well.
IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account_id,
                       std::shared_ptr<OrderBook> book,
                       std::shared_ptr<PositionRequests> positions)
    : shutdown_(std::move(shutdown)),
      client_slot_(std::move(client)),
      account_id_(std::move(account_id)),
      book_(std::move(book)),
      positions_(std::move(positions)) {}

// Only tells the quote lines that they are no longer wanted; it does not wait for their threads.
IbkrHandle::~IbkrHandle() {
  std::lock_guard lock(quotes_mutex_);
  for (auto& [symbol, line] : quotes_) line->wanted = false;
}

// Returns a share in the client, so it stays alive for the caller after the lock is released. Once
// disconnect has emptied the slot, every call gets the error instead.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
  return client_slot_;
}

// Returns a copy, which stays valid when switch_account replaces the text.
std::string IbkrHandle::account_id() const {
  std::shared_lock lock(account_mutex_);
  return account_id_;
}

void IbkrHandle::set_event_sender(Sender<BrokerEvent> sender) {
  std::lock_guard lock(sender_mutex_);
  // Events that came before there was a sender go out first and in their order. The lock is held
  // until `events_` is set, so a concurrent send_event cannot get ahead of them. The client id
  // notice in connect takes this path, as it is sent before the session is returned.
  for (auto& early : early_events_) sender.send(std::move(early));
  early_events_.clear();
  events_.emplace(std::move(sender));
}

bool IbkrHandle::send_event(BrokerEvent event) {
  std::optional<Sender<BrokerEvent>> sender;
  {
    std::lock_guard lock(sender_mutex_);
    if (!events_) {
      early_events_.push_back(std::move(event));
      // True here means that the event was kept for a later sender, not that it was delivered.
      return true;
    }
    sender = *events_;
  }
  // Sent through a copy after the lock is released, so the send does not hold up set_event_sender
  // or disconnect.
  return sender->send(std::move(event));
}

Result<std::vector<Position>> IbkrHandle::positions_of(tws::Client& client,
                                                       const std::string& account) {
  return fetch_positions(client, *positions_, account);
}

bool IbkrHandle::use_delayed_market_data(tws::Client& client) {
  // The exchange lets one caller through to send the request; later callers see the flag set and
  // return at once. A failed send clears the flag, so a later call tries again.
  if (delayed_.exchange(true)) return true;
  // Type 3 asks for delayed data. The setting holds for the connection and not for one symbol, so
  // one request is enough.
  if (auto sent = client.request_market_data_type(3); !sent) {
    delayed_ = false;
    return false;
  }
  return true;
}

// Checks and sends the order without waiting for TWS's answer, which reaches the order through the
// book. All checks come before the id is taken, so a refused request uses up no order id.
Result<std::string> IbkrHandle::place_order(const OrderRequest& request) {
  tws::Order order;
  // TWS's words: its own for the type, the program's for side and time in
  // force.
  switch (request.order_type) {
    case trading::OrderType::Market:
      order.order_type = "MKT";
      break;
    case trading::OrderType::Limit:
      if (!request.limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
      order.order_type = "LMT";
      order.lmt_price = request.limit_price;
      break;
  }
  order.action = std::string(trading::side_text(request.side));
  order.total_quantity = request.quantity;
  order.tif = std::string(trading::time_in_force_text(request.time_in_force));
  order.account = account_id();
  // An order that names its contract (a partial close of a position) must
  // be the stock of its symbol: a future or option of the same symbol is
  // never traded as the stock.
  if (request.instrument_id) {
    // Waits for the contract's details from TWS, so an order with an instrument id can block the
    // calling thread for that time.
    QUORELL_TRY(require_stock_contract(*this, *request.instrument_id, request.symbol));
  }
  // Fetched after the contract check, so a disconnect during that wait is noticed here, before an
  // id is taken.
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  const int32_t order_id = book_->ids().take();
  // Recorded before it leaves, so TWS's answer (an error alone, even) finds it.
  book_->placed(order_id, request.symbol, order);
  if (auto sent = client->place_order(order_id, stock_contract(request.symbol), order); !sent) {
    return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().text)));
  }
  return fmt::format("Order {} submitted", order_id);
}

// The first argument is not used. The book turns the order's key into TWS's number, or gives the
// error that ends the call before anything is sent.
Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_id) {
  const int32_t id = QUORELL_TRY(book_->cancellable(order_id)).order_id;
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  auto replies = client->cancel_order(id);
  if (!replies) {
    return fail(Error::config(fmt::format("Failed to cancel order: {}", replies.error().text)));
  }
  client.reset();  // the wait must not keep the connection open
  // Success only when TWS says the order is cancelled; a refusal says why.
  auto deadline = std::chrono::steady_clock::now() + CANCEL_WAIT;
  // Stays empty unless TWS confirms the cancel, which is how the code after the loop tells the two
  // texts apart.
  std::optional<std::string> outcome;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    tws::Incoming m;
    const tws::Poll poll = replies->next(m, left);
    if (poll == tws::Poll::Ended) {
      // An end with a reason is an error that carries it; an end without one leaves the cancel
      // unconfirmed, like a timeout.
      if (auto why = replies->end_reason()) {
        return fail(Error::config(
            fmt::format("Cancel of order {} not confirmed: {}", id, why->text)));
      }
      break;
    }
    if (poll != tws::Poll::Message) break;
    if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") {
        outcome = fmt::format("Order {} cancelled", id);
        break;
      }
      // The fill came first, so there is nothing left to cancel and the caller gets an error.
      if (s->status == "Filled") {
        return fail(Error::config(fmt::format("Order {} filled before the cancel", id)));
      }
      // Any other status is only a step on the way, so the wait goes on with what is left of the
      // same deadline.
      continue;
    }
    if (auto* e = std::get_if<tws::ErrorMessage>(&m)) {
      switch (classify_order_error(e->code)) {
        case OrderErrorKind::Cancelled:
          outcome = fmt::format("Order {} cancelled", id);
          break;
        case OrderErrorKind::CancelRefused:
        case OrderErrorKind::Rejection:
          return fail(Error::config(
              fmt::format("Cancel of order {} refused: {}", id, tws_error_text(*e))));
        case OrderErrorKind::Notice:
          continue;
      }
      // The break inside the switch leaves only the switch, so the loop needs this second one to
      // end after a confirmation.
      if (outcome) break;
    }
  }
  const std::string text =
      outcome ? *outcome : fmt::format("Cancel of order {} sent, not confirmed", id);
  // The terminal shows its own "Cancelling …" first; TWS's answer follows it.
  send_event(event::Notice{text});
  return text;
}

Result<std::string> IbkrHandle::close_position(const std::string& position_id,
                                               const std::string& symbol) {
  return close_position_on_contract(*this, position_id, symbol);
}

void IbkrHandle::set_guards(const trading::GuardLimits& guards) {
  std::lock_guard lock(guards_mutex_);
  guards_ = guards;
}

// Returns a copy, so one check works with a single consistent set of limits even if set_guards
// runs meanwhile.
trading::GuardLimits IbkrHandle::guards() const {
  std::lock_guard lock(guards_mutex_);
  return guards_;
}

// One message decides the search: the first answer is taken as the result or as the failure, and
// nothing is read after it.
Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  auto sub = client->request_matching_symbols(query);
  if (!sub) return fail(Error::config(fmt::format("Symbol search failed: {}", sub.error().text)));
  // The wait needs only the subscription; letting go of the client keeps a slow search from
  // holding the connection open.
  client.reset();
  tws::Incoming m;
  switch (sub->next(m, LOOKUP_TIMEOUT)) {
    case tws::Poll::Ended:
      // A subscription that ends without a message counts as no matches, while silence until the
      // timeout is an error.
      return std::vector<SymbolSuggest>{};
    case tws::Poll::Empty:
      return fail(Error::config(fmt::format("Symbol search failed: TWS did not answer within {} s",
                                            LOOKUP_TIMEOUT.count())));
    case tws::Poll::Message:
      break;
  }
  if (auto* samples = std::get_if<tws::SymbolSamples>(&m)) {
    std::vector<SymbolSuggest> out;
    for (const auto& d : samples->descriptions) out.push_back(suggest_from_ibkr(d));
    return out;
  }
  if (auto* e = std::get_if<tws::ErrorMessage>(&m)) {
    return fail(Error::config(fmt::format("Symbol search failed: {}", tws_error_text(*e))));
  }
  return fail(Error::config("Symbol search failed: TWS answered with an unexpected message"));
}

// Collects rows up to the end marker and returns the first. Unlike read_details, it fails on a
// timeout even when rows have already come.
Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  auto sub = client->request_contract_details(stock_contract(symbol));
  if (!sub)
    return fail(Error::config(fmt::format("Contract details failed: {}", sub.error().text)));
  client.reset();
  std::vector<tws::ContractData> found;
  auto deadline = std::chrono::steady_clock::now() + LOOKUP_TIMEOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    tws::Incoming m;
    // With no time left, next is not called and the result is set to Empty, so both kinds of
    // timeout share the error below.
    auto poll = left.count() > 0 ? sub->next(m, left) : tws::Poll::Empty;
    if (poll == tws::Poll::Empty) {
      return fail(Error::config(fmt::format(
          "Contract details failed: TWS did not answer within {} s", LOOKUP_TIMEOUT.count())));
    }
    if (poll == tws::Poll::Ended) {
      // An end without a reason is treated like the end marker: the rows found so far are used.
      if (auto why = sub->end_reason()) {
        return fail(Error::config(fmt::format("Contract details failed: {}", why->text)));
      }
      break;
    }
    if (auto* d = std::get_if<tws::ContractData>(&m)) found.push_back(*d);
    if (std::holds_alternative<tws::ContractDataEnd>(m)) break;
    if (auto* e = std::get_if<tws::ErrorMessage>(&m); e && !tws::is_warning_code(e->code)) {
      return fail(Error::config(fmt::format("Contract details failed: {}", tws_error_text(*e))));
    }
  }
  if (found.empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
  return instrument_from_ibkr(found.front());
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
  {
    // The lock covers only the assignment and is released before the event goes out, so whoever
    // handles the event can call account_id.
    std::unique_lock lock(account_mutex_);
    account_id_ = account_id;
  }
  // The screen follows the account the orders now go to.
  send_event(event::AccountSwitched{account_id});
  return {};
}

// Makes the running quote lines match `symbols`. With A and B running and a request for B and C, A
// is dropped, B keeps its line untouched and C is started. An empty list drops them all.
Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Only that the link is up: the connection itself is not kept.
  QUORELL_TRY(this->client());
  std::vector<std::shared_ptr<QuoteLine>> fresh;
  {
    std::lock_guard lock(quotes_mutex_);
    for (auto it = quotes_.begin(); it != quotes_.end();) {
      if (std::find(symbols.begin(), symbols.end(), it->first) == symbols.end()) {
        it->second->wanted = false;  // its thread cancels the request
        // erase returns the next iterator; stepping on from the erased one would be undefined
        // behavior.
        it = quotes_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& symbol : symbols) {
      // A symbol listed twice is caught here too, because its first mention is already in the map.
      if (symbol.empty() || quotes_.count(symbol)) continue;
      auto line = std::make_shared<QuoteLine>(symbol);
      quotes_.emplace(symbol, line);
      fresh.push_back(line);
    }
  }
  for (auto& line : fresh) {
    // shared_from_this needs a handle that is owned by a shared_ptr, as connect creates it;
    // otherwise it throws.
    if (auto started = start_quote_line(shared_from_this(), line); !started) {
      std::lock_guard lock(quotes_mutex_);
      // A line left in the map would make the next call skip the symbol as already running, so it
      // is removed to allow another try.
      quotes_.erase(line->symbol);
      return started;
    }
  }
  return {};
}

std::vector<std::string> IbkrHandle::quoted_symbols() const {
  std::lock_guard lock(quotes_mutex_);
  std::vector<std::string> out;
  for (const auto& [symbol, line] : quotes_) out.push_back(symbol);
  return out;
}

Result<std::optional<std::vector<Position>>> IbkrHandle::get_positions() {
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  // On success the optional is always filled: an empty list means no positions, and a failed read
  // is an error instead.
  return std::optional<std::vector<Position>>(QUORELL_TRY(positions_of(*client, account_id())));
}

Result<std::optional<std::vector<Order>>> IbkrHandle::get_orders() {
  std::shared_ptr<tws::Client> client = QUORELL_TRY(this->client());
  // Reads the orders of every account, so the book keys them all; the choice of account comes
  // after.
  std::vector<Order> orders = QUORELL_TRY(fetch_open_orders(*client, *book_));
  // The screen lists the current account's orders; others stay with theirs.
  const std::string account = account_id();
  std::vector<Order> mine;
  for (auto& order : orders) {
    // An order that names no account is kept, since it cannot be shown to belong to another one.
    if (!order.account || order.account->empty() || *order.account == account) {
      mine.push_back(std::move(order));
    }
  }
  return std::optional<std::vector<Order>>(std::move(mine));
}

// Signals first and closes last: flag, client slot, quote lines, sender, then the connection. A
// second call finds the slot empty and closes nothing.
void IbkrHandle::disconnect() {
  diag_always("[ibkr] disconnect: setting shutdown flag\n");
  // Set before the close, so a thread woken by its ending subscription can already see that the
  // stop was asked for.
  shutdown_->store(true);
  std::shared_ptr<tws::Client> taken;
  {
    std::lock_guard lock(client_mutex_);
    // Only the swap happens under the lock. Closing joins the connection's reader, and callers of
    // client() should get their error at once instead of waiting for that.
    taken.swap(client_slot_);
  }
  {
    std::lock_guard lock(quotes_mutex_);
    // Marked before the map is cleared, because afterwards the handle has no way to reach the
    // lines.
    for (auto& [symbol, line] : quotes_) line->wanted = false;
    quotes_.clear();
  }
  {
    // Without the handle's sender the channel closes once the threads end.
    std::lock_guard lock(sender_mutex_);
    events_.reset();
  }
  if (taken) {
    // Closed now rather than when the last thread lets go of it: every
    // subscription ends at once and the connection's reader is joined.
    taken->close();
    taken.reset();
    diag_always("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    diag_always("[ibkr] disconnect: client already gone\n");
  }
}

}  // namespace quorell::ibkr
