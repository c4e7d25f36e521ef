// The order book settling, after a reconnect, the orders TWS no longer
// lists as open against the day's executions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ibkr/order_book.hpp"

namespace quorell::ibkr {
namespace {

constexpr int CLIENT = 2001;

tws::OpenOrder open_order(int order_id, int64_t perm_id, double quantity) {
  tws::OpenOrder o;
  o.order_id = order_id;
  o.perm_id = perm_id;
  o.client_id = CLIENT;
  o.contract.symbol = "AAPL";
  o.contract.sec_type = "STK";
  o.action = "BUY";
  o.total_quantity = quantity;
  o.order_type = "LMT";
  o.lmt_price = 150.0;
  o.tif = "DAY";
  o.account = "DU111";
  o.status = "Submitted";
  return o;
}

tws::ExecDetails fill(int order_id, int64_t perm_id, double shares, double price) {
  tws::ExecDetails x;
  x.order_id = order_id;
  x.perm_id = perm_id;
  x.client_id = CLIENT;
  x.shares = shares;
  x.price = price;
  return x;
}

// The key the book gave an order, read back through an openOrder.
std::string key_of(OrderBook& book, const tws::OpenOrder& o) {
  return book.on_open_order(o).value().order_chain_id.value();
}

TEST(OrderBookSettle, OrdersThatEndedWhileAwayTakeTheirStateFromTheExecutions) {
  struct Case {
    const char* what;
    std::vector<tws::ExecDetails> executions;
    const char* status;
    double filled;
    std::optional<double> average;
  };
  const Case cases[] = {
      {"filled in two executions, matched by permId",
       {fill(0, 901, 60, 149.0), fill(0, 901, 40, 149.5)}, "FILLED", 100, 149.2},
      {"filled, matched by order id and client id", {fill(11, 0, 100, 148.0)}, "FILLED", 100, 148.0},
      {"partly filled, then gone", {fill(11, 901, 30, 149.0)}, "CANCELLED", 30, 149.0},
      {"no execution: gone unfilled", {}, "CANCELLED", 0, std::nullopt},
      {"another order's execution does not count", {fill(12, 902, 100, 150.0)}, "CANCELLED", 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrderBook book(CLIENT);
    (void)key_of(book, open_order(11, 901, 100));
    auto settled = book.settle_absent({}, c.executions);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].status, c.status);
    EXPECT_DOUBLE_EQ(settled[0].filled_quantity.value_or(0), c.filled);
    if (c.average) {
      EXPECT_NEAR(settled[0].average_price.value_or(0), *c.average, 1e-9);
    }
    // Settled once: a second reconnect reports nothing new.
    EXPECT_TRUE(book.settle_absent({}, c.executions).empty());
  }
}

TEST(OrderBookSettle, ListedEndedAndUnacknowledgedOrdersAreLeftAlone) {
  OrderBook book(CLIENT);
  const std::string listed = key_of(book, open_order(11, 901, 100));
  tws::OrderStatus done;
  done.order_id = 12;
  done.perm_id = 902;
  done.client_id = CLIENT;
  done.status = "Filled";
  done.filled = 100;
  done.remaining = 0;
  (void)key_of(book, open_order(12, 902, 100));
  ASSERT_EQ(book.on_status(done)->status, "FILLED");
  // Sent by this connection but never acknowledged by TWS: its own answer
  // (or its unknown fate) is on the way, not a settlement.
  tws::Order ticket;
  ticket.action = "BUY";
  ticket.total_quantity = 5;
  ticket.order_type = "LMT";
  ticket.lmt_price = 10;
  book.placed(13, "AAPL", ticket);

  EXPECT_TRUE(book.settle_absent({listed}, {}).empty());
}

}  // namespace
}  // namespace quorell::ibkr
