// The events connectors push to the terminal. They travel from reader
// threads to the terminal's thread through a Channel<BrokerEvent> and are
// folded into the account state by AppState::apply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types.hpp"

namespace quorell {

namespace event {
struct Accounts {
  std::vector<Account> accounts;
  std::optional<Account> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  std::string account_id;
  quorell::AccountMetrics metrics;
};
// The list the broker sent; the account state replaces its order list with it.
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
// A full snapshot of the account's positions.
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
// Only the parts that changed.
struct Quote {
  PriceQuote quote;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
// Account id -> (instrument class -> route).
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
// Sent when a reader waited in vain for its time-out, so the terminal wakes
// even when the market is quiet.
struct Heartbeat {};

// How the link to the broker stands. CONNECTED only while the broker is
// demonstrably live; STALE while the socket is open but nothing proves the
// broker is there (no traffic, no answer to a probe, or the broker says its
// own upstream is down); RECONNECTING while a new connection is being
// prepared; DISCONNECTED when the link has ended and nothing heals it.
enum class LinkStatus { Connected, Stale, Reconnecting, Disconnected };

// Sent by a connector or the link supervisor whenever the link's status
// changes. Times are epoch milliseconds of the system clock.
struct Link {
  LinkStatus status = LinkStatus::Connected;
  // Why the link is not CONNECTED (the broker's or the socket's words);
  // after a restore, what it was restored from.
  std::string reason;
  // RECONNECTING: the number of the next attempt (1 for the first).
  int attempt = 0;
  // RECONNECTING: when the next attempt starts.
  int64_t next_attempt_ms = 0;
  // When this status began.
  int64_t since_ms = 0;
};

// A line for the status bar that no key press of the trader is waiting on, in
// the broker's words or the connector's: a rejection, a refused or confirmed
// cancel, a broker notice; what became of an order whose fate was unknown
// ("Buy AAPL ×1 @ 189.60: found: working", "…: did not reach the platform");
// an account change the connector refuses to trade on. The account state
// keeps nothing of it.
struct Notice {
  std::string text;
};
}  // namespace event

// The display word of a link status: "CONNECTED", "STALE", "RECONNECTING",
// "DISCONNECTED".
const char* link_status_text(event::LinkStatus status);

// Now, in epoch milliseconds of the system clock.
int64_t epoch_now_ms();

// The alternatives stand in the contract's order: Accounts is index 0,
// Heartbeat index 11; later additions follow (Notice, then Link).
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::Quote,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::DefaultRoutes,
                 event::UserSettings, event::Heartbeat, event::Notice, event::Link>;

}  // namespace quorell
