// IbkrHandle: the shared handle of one TWS connection. It holds the
// connection slot, the current account, the stop flag of the streamer's
// threads, the sending end of the event channel once the streamer started,
// the market-data lines of subscribe_quotes, the connection's order book
// (identities, placed orders, order ids) and its one position request.
//
// Threads: every operation may be called from any thread (the terminal's
// thread, the streamer's threads, the quote threads). No request is made
// while one of its locks is held.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/order_book.hpp"
#include "order_guards.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

// How long cancel_order waits for TWS to confirm or refuse the
// cancellation. TWS answers within a few hundred milliseconds; without an
// answer the cancel is reported as sent, not confirmed, and the order's
// row follows what TWS later says.
inline constexpr std::chrono::seconds CANCEL_WAIT{3};

struct QuoteLine;

class IbkrHandle : public BrokerHandle, public std::enable_shared_from_this<IbkrHandle> {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account_id, std::shared_ptr<OrderBook> book,
             std::shared_ptr<PositionRequests> positions);
  ~IbkrHandle() override;

  // The open connection, or Config "IBKR client disconnected".
  Result<std::shared_ptr<tws::Client>> client() const;
  std::string account_id() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

  // The streamer gives the handle a sender once the event channel exists, so
  // the handle's own events (an account switch, quotes) reach the screen.
  void set_event_sender(Sender<BrokerEvent> sender);
  // False only when the receiving end is gone; without a channel yet the
  // event is kept and sent once the channel exists (a notice from connect).
  bool send_event(BrokerEvent event);

  // A fill changes the balances: the order stream marks them stale and
  // the P&L thread reads them again at its next wake.
  void mark_balances_stale() { balances_stale_ = true; }
  bool take_balances_stale() { return balances_stale_.exchange(false); }

  OrderBook& book() { return *book_; }
  // The book itself, for a reconnect that carries it to the next connection.
  const std::shared_ptr<OrderBook>& shared_book() const { return book_; }
  const OrderBook& book() const { return *book_; }
  // The current account's positions through the connection's one position
  // request.
  Result<std::vector<Position>> positions_of(tws::Client& client, const std::string& account);
  // Every row of one complete position list, through the same request.
  Result<std::vector<tws::PositionData>> position_rows(tws::Client& client) {
    return positions_->fetch(client);
  }

  // Switches the connection to delayed market data once; later calls do
  // nothing. Returns false when the request could not be sent.
  bool use_delayed_market_data(tws::Client& client);

  Result<std::string> place_order(const OrderRequest& request) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_id,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Result<void> switch_account(const std::string& account_id) override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<std::optional<std::vector<Position>>> get_positions() override;
  Result<std::optional<std::vector<Order>>> get_orders() override;
  std::string broker_name() const override { return "ibkr"; }
  void disconnect() override;

  // The symbols with a live market-data line, sorted.
  std::vector<std::string> quoted_symbols() const;

  // The trader's guards that closes priced here pass (from the configuration).
  void set_guards(const trading::GuardLimits& guards);
  trading::GuardLimits guards() const;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<tws::Client> client_slot_;
  mutable std::shared_mutex account_mutex_;
  std::string account_id_;
  std::mutex sender_mutex_;
  std::optional<Sender<BrokerEvent>> events_;
  std::vector<BrokerEvent> early_events_;
  std::shared_ptr<OrderBook> book_;
  std::shared_ptr<PositionRequests> positions_;
  mutable std::mutex quotes_mutex_;
  std::map<std::string, std::shared_ptr<QuoteLine>> quotes_;
  std::atomic<bool> delayed_{false};
  std::atomic<bool> balances_stale_{false};
  mutable std::mutex guards_mutex_;
  trading::GuardLimits guards_;
};

}  // namespace quorell::ibkr
