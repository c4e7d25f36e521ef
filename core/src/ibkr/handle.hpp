// IbkrHandle: the shared handle of one TWS connection. It holds the
// connection slot, the current account, the stop flag of the streamer's
// threads, the sending end of the event channel once the streamer started,
// and the market-data lines of subscribe_quotes.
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
#include "order_guards.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

// How long cancel_order waits for TWS to confirm the cancellation. TWS
// confirms within a few hundred milliseconds; when it answers with an error
// notice alone (an order past cancelling) no status comes, and the
// terminal's thread must not stay blocked for long.
inline constexpr std::chrono::seconds CANCEL_WAIT{3};

struct QuoteLine;

class IbkrHandle : public BrokerHandle, public std::enable_shared_from_this<IbkrHandle> {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account_id);
  ~IbkrHandle() override;

  // The open connection, or Config "IBKR client disconnected".
  Result<std::shared_ptr<tws::Client>> client() const;
  std::string account_id() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

  // The streamer gives the handle a sender once the event channel exists, so
  // the handle's own events (an account switch, quotes) reach the screen.
  void set_event_sender(Sender<BrokerEvent> sender);
  // False only when the receiving end is gone; without a channel yet the
  // event is dropped.
  bool send_event(BrokerEvent event);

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
  mutable std::mutex quotes_mutex_;
  std::map<std::string, std::shared_ptr<QuoteLine>> quotes_;
  std::atomic<bool> delayed_{false};
  mutable std::mutex guards_mutex_;
  trading::GuardLimits guards_;
};

// Parses an order id as TWS takes it: optional sign, digits, 32 bits.
std::optional<int32_t> parse_order_id(const std::string& text);

}  // namespace quorell::ibkr
