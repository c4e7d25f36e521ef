/*
 * Gives BrokerHandle's optional operations a neutral answer, so a connector overrides only what
 * its broker supports. Quote subscription, order history and disconnect do nothing and succeed,
 * while the three short-locate calls fail with one shared text.
 */
#include "broker.hpp"

namespace quorell {

// The defaults of operations a connector does not provide.

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }

Result<std::optional<std::vector<Position>>> BrokerHandle::get_positions() {
  // A success that carries nullopt, which callers must tell apart from an empty list.
  return std::optional<std::vector<Position>>{};
}

Result<std::optional<std::vector<Order>>> BrokerHandle::get_orders() {
  return std::optional<std::vector<Order>>{};
}

Result<void> BrokerHandle::request_order_history(int64_t, int64_t) { return {}; }

Result<void> BrokerHandle::request_short_locate(const std::string&, int64_t) {
  return fail(Error::http(SHORT_LOCATE_UNSUPPORTED));
}

Result<void> BrokerHandle::accept_short_locate(const std::string&) {
  return fail(Error::http(SHORT_LOCATE_UNSUPPORTED));
}

Result<void> BrokerHandle::decline_short_locate(const std::string&) {
  return fail(Error::http(SHORT_LOCATE_UNSUPPORTED));
}

void BrokerHandle::disconnect() {}

}  // namespace quorell
