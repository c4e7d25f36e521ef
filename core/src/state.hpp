// AppState: the single picture of the broker account that the terminal
// draws. It changes only through apply(). It has no locks: one thread uses it
// at a time (the connect thread while connecting, then the terminal's thread).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "types.hpp"

namespace quorell {

class AppState {
 public:
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locates;
  std::optional<Account> current_account;
  std::map<std::string, PriceQuote> quotes;
  std::map<std::string, AccountMetrics> metrics_by_account;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, std::vector<Order>> pending_orders;
  bool connected = false;
  // The link's last reported status (see event::Link).
  event::Link link;
  // When the last quote of each symbol arrived, epoch milliseconds; the
  // quote line shows a quote's age from it.
  std::map<std::string, int64_t> quote_received_ms;

  static AppState new_state() { return AppState(); }

  // Folds one event into the state; never fails.
  void apply(BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True for an empty id, when no account is current, or on an exact match.
  bool is_current_account(const std::string& account_id) const;
  // Whether the platform stores a default stock route for the current
  // account ("DEFAULT_ORDER_ROUTE_{id} STOCK" in the user settings).
  bool has_user_route() const;
};

}  // namespace quorell
