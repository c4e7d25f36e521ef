// The IBKR connect step: opens the TWS connection, chooses the account,
// applies the live-account guard, loads the first snapshot and returns the
// session. Runs on the terminal's connection thread; blocks until done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "broker.hpp"
#include "config.hpp"

namespace tws {
class Client;
}

namespace quorell::ibkr {

// How many client ids a connect tries when TWS says one is in use (326):
// the configured one, then the next ones up.
inline constexpr int32_t CLIENT_ID_ATTEMPTS = 5;

// Opens the TWS connection under the configured client id `base`, moving
// up only when TWS answers 326 (client id in use); `client_id` is the id
// used (the last one tried on failure). Writes the "[ibkr] connecting …"
// lines. Reconnects use the same step.
// `attempts` bounds how many ids are tried (a reconnect tries only its own).
// `cancel`, when set, ends the attempt soon after it turns true.
Result<std::shared_ptr<tws::Client>> open_connection(
    const std::string& address, int32_t base, int32_t& client_id,
    int32_t attempts = CLIENT_ID_ATTEMPTS,
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

class OrderBook;

// Connects under the configured client id with a new order book. A
// reconnect passes the book of the connection it replaces: it connects
// under the book's client id alone (TWS shows and lets it cancel the orders
// placed before only under that id; an id still in use is a failed attempt
// to retry, not a reason to move on), and every order keeps its key and the
// id sequence goes on, so ids never collide and no order is forgotten.
// `cancel`, when set, ends the attempt at any step soon after it turns
// true: the connection is closed and no thread of the attempt is left.
Result<BrokerSession> connect(const Config& config, std::shared_ptr<OrderBook> book = nullptr,
                              std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// The order book of a session connect made, for its reconnects; nullptr for
// a session of another kind.
std::shared_ptr<OrderBook> order_book_of(const BrokerSession& session);

}  // namespace quorell::ibkr
