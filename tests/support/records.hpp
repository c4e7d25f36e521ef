// The broker-neutral records the tests build most: each builder sets what
// its arguments name and leaves every other field as a broker that does not
// send it would.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "types.hpp"

namespace quorell::testing {

inline Account account(std::string id, std::optional<std::string> code = std::nullopt,
                       std::optional<bool> paper = std::nullopt) {
  Account a;
  a.id = std::move(id);
  a.account_code = std::move(code);
  a.paper_money = paper;
  return a;
}

// An order known only by its id.
inline Order order(std::string id) {
  Order o;
  o.order_id = std::move(id);
  return o;
}

inline Position position(std::optional<std::string> symbol, std::optional<double> quantity,
                         std::optional<std::string> uid = std::nullopt) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  p.uid = std::move(uid);
  return p;
}

inline PriceQuote quote(std::string symbol, std::optional<double> bid, std::optional<double> ask,
                        std::optional<double> last) {
  PriceQuote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  q.ask = ask;
  q.last = last;
  return q;
}

}  // namespace quorell::testing
