// The IBKR connect step: opens the TWS connection, chooses the account,
// applies the live-account guard, loads the first snapshot and returns the
// session. Runs on the terminal's connection thread; blocks until done.
#pragma once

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
Result<std::shared_ptr<tws::Client>> open_connection(const std::string& address, int32_t base,
                                                     int32_t& client_id);

Result<BrokerSession> connect(const Config& config);

}  // namespace quorell::ibkr
