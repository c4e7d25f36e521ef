// The one-shot reads of account data through a TWS connection: account
// summary, positions and open orders. Each opens its request, reads up to
// TWS's end marker (bounded by FETCH_TIMEOUT, or the connection closing)
// and releases the request, which cancels what TWS would keep sending.
// Called from the connection thread, the streamer's threads and the
// terminal's thread; they share nothing but the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

// How long a fetch waits for TWS's end marker before it uses the rows it has.
inline constexpr std::chrono::seconds FETCH_TIMEOUT{10};

// Metrics of the account from a full summary; nullopt when the request
// cannot be sent or no number arrived for the account.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account);

// The account's non-zero positions. A request that cannot be sent, or a
// connection that ends before TWS's end marker, writes a diagnostic and is an
// error ("Failed to fetch positions: …"): an empty list would read as "no
// positions" and wipe the ones on screen.
Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account);

// Every open order of the login, in arrival order; failures as for
// fetch_positions ("Failed to fetch open orders: …").
Result<std::vector<Order>> fetch_open_orders(tws::Client& client);

// "TWS error 200: No security definition…": how a TWS error reads in our texts.
std::string tws_error_text(const tws::ErrorMessage& error);

}  // namespace quorell::ibkr
