// The DXtrade connect step: log in like the platform's browser front end,
// open the push channel, select the trading account, refuse live accounts
// unless allowed, make sure the account has a default stock route, and hand
// back a ready BrokerSession.
//
// Runs on the terminal's connection thread (one call per attempt); it blocks
// for several seconds and touches no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "broker.hpp"
#include "config.hpp"
#include "credentials.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/ws.hpp"

namespace quorell::dxtrade {

// The fixed waits of the connect step. The platform needs them after an
// account switch before the push channel reflects it; they are not shortened
// when it answers early. Tests pass short ones.
struct ConnectTimings {
  // After the account-switch request, before draining the push channel.
  std::chrono::milliseconds switch_wait{2000};
  // How long the push channel is drained after that wait.
  std::chrono::milliseconds drain{2000};
  std::chrono::milliseconds drain_read_timeout{500};
  // The socket's read time-out once the drain is over.
  std::chrono::milliseconds after_drain_read_timeout{15000};
  // After the default stock route went out over the push channel.
  std::chrono::milliseconds route_write_wait{500};
  // How long the push channel is watched for an order of unknown fate
  // before it is declared as never having reached the platform.
  std::chrono::milliseconds unknown_order_give_up{15000};
};

// Everything of a connect that is not in the configuration. A normal run uses
// the defaults; only code (the tests) sets anything else, so neither the
// configuration file nor the environment can change TLS trust.
struct ConnectOptions {
  ConnectTimings timings;
  HttpOptions http;
  HandshakeOptions push;
  StreamOptions stream;
  // Set by whoever started the attempt to end it early (disconnect or quit
  // while connecting). Every step looks at it: the HTTP requests (it
  // becomes http.cancel), the push channel's steps (push.cancel) and the
  // fixed waits between them. A cancelled attempt fails and leaves no
  // socket behind.
  CancelFlag cancel;
};

// The configured base URL without any trailing "/".
std::string trim_base_url(std::string_view base_url);

// Whether the base URL may carry the session: https, or http to a loopback
// address (127.0.0.0/8, ::1, localhost) such as the simulator. A Config
// error says why not.
Result<void> check_base_url(std::string_view base);

// The user-settings key of an account's default stock route.
std::string stock_route_key(std::string_view account_id);

// connect with the credentials of the credential store.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

// connect with given credentials (the credential store's, in connect()).
Result<BrokerSession> connect_with_credentials(const Config& config, const Credentials& credentials,
                                               const ConnectOptions& options = {});

}  // namespace quorell::dxtrade
