// The supervised connect steps (see broker_links.hpp).
#include "broker_links.hpp"

#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"
#include "link_supervisor.hpp"

namespace quorell::tui {

namespace {

// The configuration of a reconnect: the account the session was on.
Config on_account(const Config& config, const ReconnectRequest& request) {
  Config again = config;
  if (request.account_id) again.account.id = request.account_id;
  return again;
}

}  // namespace

Connectors supervised_connectors() {
  Connectors out;
  out.dxtrade = [](const Config& config, const CancelFlag& cancel) -> Result<BrokerSession> {
    dxtrade::ConnectOptions first_options;
    first_options.cancel = cancel;
    auto first = dxtrade::connect(config, first_options);
    if (!first) return first;
    return supervise(std::move(*first), [config](const ReconnectRequest& request) {
      dxtrade::ConnectOptions options;
      options.cancel = request.cancel;
      return dxtrade::connect(on_account(config, request), options);
    });
  };
  out.ibkr = [](const Config& config, const CancelFlag& cancel) -> Result<BrokerSession> {
    auto first = ibkr::connect(config, nullptr, cancel);
    if (!first) return first;
    // Every reconnect carries the first connection's order book: the same
    // client id, the same order keys, one id sequence.
    std::shared_ptr<ibkr::OrderBook> book = ibkr::order_book_of(*first);
    return supervise(std::move(*first), [config, book](const ReconnectRequest& request) {
      return ibkr::connect(on_account(config, request), book, request.cancel);
    });
  };
  return out;
}

}  // namespace quorell::tui
