// The IBKR connect step: opens the TWS connection, chooses the account,
// applies the live-account guard, loads the first snapshot and returns the
// session. Runs on the terminal's connection thread; blocks until done.
#pragma once

#include <atomic>
#include <cstdint>

#include "broker.hpp"
#include "config.hpp"

namespace quorell::ibkr {

// Taken and advanced once per connect, so every connection of the process
// uses its own client id (base, base + 1, …), failed attempts included.
extern std::atomic<int32_t> CLIENT_ID_OFFSET;

Result<BrokerSession> connect(const Config& config);

}  // namespace quorell::ibkr
