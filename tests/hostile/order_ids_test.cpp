// The push decoder's side of "no order made up from garbage": an ORDERS
// entry whose id is missing or plainly no id is left out, and a list with
// nothing else in it is no list at all (it would empty the screen's list).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/types.hpp"

namespace quorell::dxtrade {
namespace {

struct IdCase {
  const char* name;
  const char* body;
  std::vector<std::string> kept;  // the ids of the Orders message; empty: no Orders at all
};

TEST(HostileOrderIds, OrdersWithoutAUsableIdAreLeftOut) {
  const std::vector<IdCase> cases = {
      {"integer and text ids are kept", R"([{"orderId":7},{"orderId":"A-8"}])", {"7", "A-8"}},
      {"a missing id", R"([{"orderId":7},{"quantity":1}])", {"7"}},
      {"a null id", R"([{"orderId":null},{"orderId":7}])", {"7"}},
      {"an empty id", R"([{"orderId":""},{"orderId":7}])", {"7"}},
      {"an object id", R"([{"orderId":{}},{"orderId":7}])", {"7"}},
      {"an array id", R"([{"orderId":[1]},{"orderId":7}])", {"7"}},
      {"a boolean id", R"([{"orderId":true},{"orderId":7}])", {"7"}},
      {"a fraction id", R"([{"orderId":1.5},{"orderId":7}])", {"7"}},
      {"only id-less orders", R"([{},{"orderId":null}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope =
        parse_envelope(std::string(R"({"type":"ORDERS","accountId":"A1","body":)") + c.body + "}");
    ASSERT_TRUE(envelope.has_value()) << envelope.error().display();
    DxTradeMessage m = std::move(*envelope).into_message();
    auto* orders = std::get_if<message::Orders>(&m);
    if (c.kept.empty()) {
      EXPECT_EQ(orders, nullptr) << "an Orders message made of id-less orders";
      continue;
    }
    ASSERT_NE(orders, nullptr);
    std::vector<std::string> ids;
    for (const auto& o : orders->orders) ids.push_back(o.order_id.value_or("<none>"));
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(HostileOrderIds, AnEmptyListStaysAList) {
  // The platform's own empty list is real: the account has no orders.
  auto envelope = parse_envelope(R"({"type":"ORDERS","accountId":"A1","body":[]})");
  ASSERT_TRUE(envelope.has_value());
  DxTradeMessage m = std::move(*envelope).into_message();
  auto* orders = std::get_if<message::Orders>(&m);
  ASSERT_NE(orders, nullptr);
  EXPECT_TRUE(orders->orders.empty());
}

}  // namespace
}  // namespace quorell::dxtrade
