// The broker contract. A connector's connect step yields a BrokerSession; the
// terminal keeps the shared BrokerHandle (called from key handlers on its own
// thread) and starts the BrokerStreamer, whose reader threads deliver
// BrokerEvent values through a channel.
//
// Every BrokerHandle implementation is safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "events.hpp"
#include "order_terms.hpp"
#include "state.hpp"
#include "types.hpp"

namespace quorell {

// The arguments of place_order. Side, type and time in force become the
// broker's words only inside its connector.
struct OrderRequest {
  std::string symbol;
  trading::Side side = trading::Side::Buy;
  double quantity = 0.0;
  trading::OrderType order_type = trading::OrderType::Limit;
  // Read only for a limit order.
  std::optional<double> limit_price;
  trading::TimeInForce time_in_force = trading::TimeInForce::Day;
  // DXtrade only; the terminal always passes both absent.
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;
};

// The words in a place_order or close_position answer whose fate the broker
// could not tell ("…; order state unknown"): the order may be live.
inline constexpr const char* ORDER_STATE_UNKNOWN = "order state unknown";

// The text of the error the short-locate operations give where a connector
// does not offer them.
inline constexpr const char* SHORT_LOCATE_UNSUPPORTED = "Short locate not supported";

class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  // Returns a text for the user's status line.
  virtual Result<std::string> place_order(const OrderRequest& request) = 0;
  // DXtrade: order_id is the order chain id.
  virtual Result<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_id) = 0;
  virtual Result<std::string> close_position(const std::string& position_id,
                                             const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Result<void> switch_account(const std::string& account_id) = 0;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  // A snapshot of the current account's positions, or nullopt when this
  // connector does not provide snapshots (its positions come only as pushed
  // events). An empty list is a real, empty snapshot.
  virtual Result<std::optional<std::vector<Position>>> get_positions();
  // Like get_positions, for orders.
  virtual Result<std::optional<std::vector<Order>>> get_orders();
  // "dxtrade" or "ibkr".
  virtual std::string broker_name() const = 0;
  virtual Result<void> request_order_history(int64_t from_ms, int64_t to_ms);
  virtual Result<void> request_short_locate(const std::string& symbol, int64_t quantity);
  virtual Result<void> accept_short_locate(const std::string& request_id);
  virtual Result<void> decline_short_locate(const std::string& request_id);
  // Never fails.
  virtual void disconnect();
};

// What a started streamer hands back: the receiving side of its event
// channel. Its reader threads own the sending side; the session handle's
// disconnect() stops the ones that read a socket and joins them within a
// bounded time, and the rest end once the channel's receiver is gone.
struct StartedStream {
  Receiver<BrokerEvent> events;
};

class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Consumes the streamer: creates the event channel and starts the
  // connector's reader thread(s).
  virtual Result<StartedStream> start() && = 0;
};

struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace quorell
