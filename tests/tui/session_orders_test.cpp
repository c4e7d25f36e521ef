// The session's orders against the plain way of getting the same answers:
// every order kept in a map by identity, the rows sorted afresh and the
// realised P&L recounted from all orders after each change (the oracle; the
// screen did exactly this on every frame before). Sequences of updates from
// a table and a long seeded random one are checked step by step, with
// blocks small enough that every sequence crosses block boundaries.
#include "session_orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>

namespace quorell::tui {
namespace {

// The oracle.

const std::string NO_TIME;

// The transaction time wins over the issue time. An order with neither gets the empty string,
// which sorts below every other text, so undated rows end up last when newest comes first. The
// result refers into the order or to the shared constant, so it must not outlive the order.
const std::string& time_key(const Order& order) {
  if (order.transaction_time) return *order.transaction_time;
  if (order.issue_time) return *order.issue_time;
  return NO_TIME;
}

// Only the first leg decides whether an order opens or closes. The static empty optional gives the
// function something lasting to refer to when there are no legs.
const std::optional<std::string>& first_leg_effect(const Order& order) {
  static const std::optional<std::string> none;
  if (!order.legs || order.legs->empty()) return none;
  return order.legs->front().position_effect;
}

// The map hands out orders by ascending identity and the stable sort keeps that order among equal
// times, so ties come out by identity. The pointers lead into the map and hold only until the
// entries behind them are erased.
std::vector<const Order*> oracle_rows(const std::map<std::string, Order>& orders) {
  std::vector<const Order*> rows;
  for (const auto& entry : orders) rows.push_back(&entry.second);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Order* a, const Order* b) { return time_key(*a) > time_key(*b); });
  return rows;
}

// Works in two passes over the orders, oldest first: the first collects the opening lots of each
// instrument, the second lets each close consume them from the front of the queue. Since every lot
// is in place before any close is matched, a close may also take a lot opened later than itself.
std::unordered_map<std::string, double> oracle_pnl(const std::vector<const Order*>& rows) {
  std::vector<const Order*> ascending = rows;
  // Not the same as reversing the rows: a stable sort keeps equal times in ascending identity,
  // while a reversal would turn the ties round and could match different lots.
  std::stable_sort(ascending.begin(), ascending.end(),
                   [](const Order* a, const Order* b) { return time_key(*a) < time_key(*b); });
  struct Lot {
    double price;
    double quantity;
  };
  std::unordered_map<std::string, std::deque<Lot>> lots;
  for (const Order* o : ascending) {
    const auto& effect = first_leg_effect(*o);
    if (!effect || *effect != "OPENING" || !is_terminal_status(o->status)) continue;
    // A zero fill must not even create the instrument's queue, because the second pass gives a
    // close 0 when a queue exists and no value when it does not.
    if (!o->average_price || !o->filled_quantity || *o->filled_quantity == 0.0) continue;
    if (!o->instrument || o->instrument->empty()) continue;
    // Short openings may carry a negative quantity; lots hold the size only, and the side of the
    // close decides the sign of the result.
    lots[*o->instrument].push_back(Lot{*o->average_price, std::fabs(*o->filled_quantity)});
  }
  std::unordered_map<std::string, double> pnl;
  for (const Order* o : ascending) {
    const auto& effect = first_leg_effect(*o);
    if (!effect || *effect != "CLOSING" || !is_terminal_status(o->status)) continue;
    if (!o->average_price) continue;
    double q = std::fabs(o->filled_quantity.value_or(0.0));
    // Written as a negation so that a NaN quantity is skipped along with zero.
    if (!(q > 0)) continue;
    const std::string key = order_identity(*o);
    if (key.empty() || lots.empty() || !o->instrument) continue;
    // Uses find, not operator[], which would insert an empty queue and turn "never had lots" into
    // a P&L of 0.
    auto queue = lots.find(*o->instrument);
    if (queue == lots.end()) continue;
    const bool buy = o->side && *o->side == "BUY";
    const double close = *o->average_price;
    double total = 0.0;
    // Takes as much as the front lot can give, then moves on to the next. With lots of 4 at 10 and
    // 10 at 11, selling 10 at 12 gives 4 * 2 + 6 * 1 = 14 and leaves 4 in the second lot. Whatever
    // is left of q when the queue runs dry adds nothing.
    while (q > 0 && !queue->second.empty()) {
      Lot& lot = queue->second.front();
      const double m = std::min(q, lot.quantity);
      // A buy closes a short, so it gains when the closing price is below the lot's; a sell gains
      // when it is above.
      total += buy ? (lot.price - close) * m : (close - lot.price) * m;
      lot.quantity -= m;
      q -= m;
      // The tolerance drops a lot of which only a rounding remainder is left, so it is not matched
      // as if shares were still open.
      if (lot.quantity < 0.0001) queue->second.pop_front();
    }
    // Stored even when the queue was already used up, so such a close has 0 and still counts as a
    // point in the series.
    pnl[key] = total;
  }
  return pnl;
}

// Running total of the realised P&L from the oldest close to the newest, one point for each close
// that has a value. The rows are taken by value because they are reversed here; among equal times
// the highest identity therefore comes first, unlike in the lot matching.
std::vector<double> oracle_series(std::vector<const Order*> rows,
                                  const std::unordered_map<std::string, double>& pnl) {
  std::reverse(rows.begin(), rows.end());
  std::vector<double> series;
  double total = 0;
  for (const Order* o : rows) {
    auto found = pnl.find(order_identity(*o));
    if (found == pnl.end()) continue;
    total += found->second;
    series.push_back(total);
  }
  return series;
}

// Keeps the latest copy of each order under its identity. An order without identity is dropped,
// and a later one with the same identity replaces the earlier one whole.
struct Oracle {
  std::map<std::string, Order> orders;
  void upsert(const Order& o) {
    const std::string key = order_identity(o);
    if (!key.empty()) orders[key] = o;
  }
};

// Every answer of `got` against the oracle's.
void expect_same(const SessionOrders& got, const Oracle& want) {
  const std::vector<const Order*> rows = oracle_rows(want.orders);
  const auto pnl = oracle_pnl(rows);
  // The sizes must agree before the loop below asks for rows by index. A failed ASSERT leaves only
  // this function, so callers test for a fatal failure themselves.
  ASSERT_EQ(got.size(), rows.size());
  EXPECT_EQ(got.empty(), rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string key = order_identity(*rows[i]);
    ASSERT_EQ(got.key_at(i), key) << "row " << i;
    // The version tells a replaced order from its predecessor even when key and position are
    // unchanged, so a stale copy shows up here.
    EXPECT_EQ(got.row(i).version, rows[i]->version) << key;
    EXPECT_EQ(got.row(i).status, rows[i]->status) << key;
    EXPECT_EQ(got.index_of(key), i) << key;
    ASSERT_NE(got.find(key), nullptr) << key;
    EXPECT_EQ(got.find(key)->version, rows[i]->version) << key;
    const auto found = pnl.find(key);
    // Kept optional so that a close without any lots (no value) is told apart from one whose lots
    // had run out (0).
    const std::optional<double> want_pnl =
        found == pnl.end() ? std::nullopt : std::optional<double>(found->second);
    EXPECT_EQ(got.realised_pnl(key), want_pnl) << key;
    EXPECT_EQ(got.realised_pnl_at(i), want_pnl) << key;
  }
  // Compared exactly, without a tolerance, so the sums must agree to the last bit.
  EXPECT_EQ(got.realised_pnl_series(), oracle_series(rows, pnl));
  std::vector<std::string> by_identity;
  // The visit has to go by ascending identity, as the oracle's map does, and not by time as the
  // rows do.
  got.for_each([&](const std::string& key, const Order& o) {
    EXPECT_EQ(order_identity(o), key);
    by_identity.push_back(key);
  });
  std::vector<std::string> want_keys;
  for (const auto& entry : want.orders) want_keys.push_back(entry.first);
  EXPECT_EQ(by_identity, want_keys);
}

// Orders for the cases.

Order order(const std::string& chain, std::optional<std::string> time,
            const std::string& status = "NEW", int version = 1) {
  Order o;
  o.order_chain_id = chain;
  // Differs from the chain id, so a key taken from the wrong field would not pass for the right
  // one.
  o.order_id = "id-" + chain;
  o.instrument = "AAPL";
  o.status = status;
  o.version = version;
  o.transaction_time = std::move(time);
  return o;
}

Order fill(const std::string& chain, const std::string& effect, const std::string& side, double qty,
           double price, const std::string& time, const std::string& instrument = "AAPL") {
  Order o = order(chain, time, "FILLED");
  o.instrument = instrument;
  o.side = side;
  o.quantity = qty;
  o.filled_quantity = qty;
  o.average_price = price;
  OrderLeg leg;
  leg.position_effect = effect;
  o.legs = std::vector<OrderLeg>{leg};
  return o;
}

// Changes a copy and raises its version, leaving the original as it was. Two changes made from the
// same base do not add up: the second starts from the base again and undoes the first.
Order with(Order o, const std::function<void(Order&)>& change) {
  change(o);
  if (o.version) ++*o.version;
  return o;
}

// One change to apply. The order steps read only the orders, and Upsert just the first of them, so
// that list must not be empty; Erase reads only the key.
struct Step {
  enum Kind { Upsert, UpsertAll, Erase, Clear } kind;
  std::vector<Order> orders;
  std::string key;
};

Step put(Order o) { return {Step::Upsert, {std::move(o)}, ""}; }
Step put_all(std::vector<Order> orders) { return {Step::UpsertAll, std::move(orders), ""}; }
Step drop(std::string key) { return {Step::Erase, {}, std::move(key)}; }
Step clear_all() { return {Step::Clear, {}, ""}; }

// Applies a step to both sides and checks the return values on the way: upsert must say whether
// the order had an identity, erase whether the key was present.
void run(SessionOrders& got, Oracle& want, const Step& step) {
  switch (step.kind) {
    case Step::Upsert:
      EXPECT_EQ(got.upsert(step.orders.front()), !order_identity(step.orders.front()).empty());
      want.upsert(step.orders.front());
      break;
    case Step::UpsertAll:
      got.upsert_all(step.orders);
      for (const Order& o : step.orders) want.upsert(o);
      break;
    case Step::Erase:
      EXPECT_EQ(got.erase(step.key), want.orders.erase(step.key) == 1);
      break;
    case Step::Clear:
      got.clear();
      want.orders.clear();
      break;
  }
}

TEST(SessionOrders, UpdateSequencesAgreeWithSortingAndCountingAfresh) {
  // With these three, close1 takes 5 of the lot for 5 * (12 - 10) = 10. The 8 of close2 find only
  // 5 left, so it gets 5 * (13 - 10) = 15.
  const Order open1 = fill("o1", "OPENING", "BUY", 10, 10, "2024-05-01T14:00:00Z");
  const Order close1 = fill("c1", "CLOSING", "SELL", 5, 12, "2024-05-01T14:05:00Z");
  const Order close2 = fill("c2", "CLOSING", "SELL", 8, 13, "2024-05-01T14:06:00Z");
  // The negative quantity checks that lots are sized by absolute value; the matching close buys 4
  // for 4 * (50 - 48) = 8.
  const Order short_open = fill("s1", "OPENING", "SELL", -4, 50, "2024-05-01T14:01:00Z", "MSFT");
  const Order short_close = fill("s2", "CLOSING", "BUY", 4, 48, "2024-05-01T14:02:00Z", "MSFT");
  // Has only an issue time, so its place in the rows depends on the fallback from the missing
  // transaction time.
  Order issued = order("i", std::nullopt);
  issued.issue_time = "2024-05-01T14:03:00Z";
  Order by_id = order("x", "2024-05-01T14:03:00Z");
  by_id.order_chain_id.reset();
  by_id.order_id = "by-id";
  Order keyless = order("k", "2024-05-01T14:03:00Z");
  keyless.order_chain_id.reset();
  keyless.order_id.reset();
  // An empty order id has to count as no identity, just like a missing one.
  Order empty_id = keyless;
  empty_id.order_id = "";

  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each case starts from an empty session and its steps build on one another. In the case where
  // P&L follows its lots, adding o0 (5 at 8, earlier than open1) moves close1 to 5 * (12 - 8) = 20
  // and close2 to 8 * (13 - 10) = 24, since close2 then has the whole of open1 to itself.
  const Case cases[] = {
      {"newer on top, older below, equal times by identity, undated last",
       {put(order("B", "2024-05-01T10:00:00Z")), put(order("A", "2024-05-01T11:00:00Z")),
        put(order("C", "2024-05-01T10:00:00Z")), put(order("D", std::nullopt)), put(issued),
        put(order("A0", "2024-05-01T10:00:00Z")), put(by_id), put(order("E", std::nullopt)),
        put(order("F", "2024-05-01T09:00:00Z"))}},
      {"a new time moves the row, a new status leaves it in place",
       {put(order("A", "2024-05-01T10:00:00Z")), put(order("B", "2024-05-01T11:00:00Z")),
        put(order("C", "2024-05-01T12:00:00Z")), put(order("D", "2024-05-01T13:00:00Z")),
        put(order("E", "2024-05-01T14:00:00Z")), put(order("A", "2024-05-01T15:00:00Z", "NEW", 2)),
        put(order("C", "2024-05-01T12:00:00Z", "WORKING", 2)),
        put(order("E", "2024-05-01T09:00:00Z", "FILLED", 3)), put(order("B", std::nullopt))}},
      {"erased from the top, the middle and the end",
       {put(order("A", "2024-05-01T10:00:00Z")), put(order("B", "2024-05-01T11:00:00Z")),
        put(order("C", "2024-05-01T12:00:00Z")), put(order("D", "2024-05-01T13:00:00Z")),
        put(order("E", "2024-05-01T14:00:00Z")), put(order("F", "2024-05-01T15:00:00Z")), drop("F"),
        drop("C"), drop("A"), drop("nobody"), drop("B"), drop("D"), drop("E"), drop("E"),
        put(order("A", "2024-05-01T10:00:00Z"))}},
      {"a close's P&L follows its lots as they change",
       {put(close1), put(open1), put(close2),
        put(with(open1, [](Order& o) { o.average_price = 11; })),
        put(with(open1, [](Order& o) { o.transaction_time = "2024-05-01T15:00:00Z"; })),
        put(fill("o0", "OPENING", "BUY", 5, 8, "2024-05-01T13:00:00Z")),
        put(with(open1, [](Order& o) { o.filled_quantity = 2; })), drop("o0"),
        put(with(close1, [](Order& o) { o.side = "BUY"; })),
        put(with(close2, [](Order& o) { o.average_price.reset(); })), drop("o1")}},
      {"an order leaves its book and comes back",
       {put(open1), put(close1), put(with(close1, [](Order& o) { o.status = "WORKING"; })),
        put(with(open1, [](Order& o) { o.status = "NEW"; })), put(close1), put(open1),
        put(with(close1, [](Order& o) { o.legs.reset(); })), put(close1),
        put(with(open1, [](Order& o) { o.instrument = ""; })), put(open1)}},
      {"instruments keep their own lots, a short closed by a buy",
       {put(short_open), put(open1), put(short_close), put(close1),
        put(with(close1, [](Order& o) { o.instrument = "MSFT"; })),
        put(with(short_close, [](Order& o) { o.instrument = "AAPL"; })), drop("s1")}},
      {"the whole list again changes nothing; a new version in it does",
       {put_all({open1, close1, close2, short_open, short_close, issued}),
        put_all({open1, close1, close2, short_open, short_close, issued}),
        put_all({open1, with(close1, [](Order& o) { o.filled_quantity = 3; }), close2})}},
      {"orders without identity are left out",
       {put(keyless), put(empty_id), put(open1), put_all({keyless, close1, empty_id})}},
      {"cleared, then filled again",
       {put(open1), put(close1), put(issued), clear_all(), put(close1), put(open1)}},
  };
  // Sizes 2 and 3 make even these short cases cross block boundaries, while 512 is more than any
  // of them holds.
  for (const std::size_t block : {std::size_t{2}, std::size_t{3}, std::size_t{512}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(block);
      SessionOrders got(block);
      Oracle want;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        run(got, want, c.steps[i]);
        expect_same(got, want);
        // Ends the whole test at the first fatal mismatch, as later steps would only repeat the
        // same failure.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// A random walk through the kinds of change a session sees, with few
// distinct times (so many ties), instruments, statuses and prices, and a
// move of the whole unit halfway (App is moved when it is made).
TEST(SessionOrders, ALongRandomSessionAgreesAtEveryCheck) {
  // The fixed seed makes a failure repeatable with the same standard library. The distribution's
  // algorithm is left to the implementation, so another library may walk a different path.
  std::mt19937 rng(20261216);
  // Gives 0 to n - 1, both included. n must be at least 1, since 0 would wrap round to the largest
  // size.
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::optional<std::string> times[] = {std::nullopt,
                                              "2024-05-01T10:00:00Z",
                                              "2024-05-01T10:00:01Z",
                                              "2024-05-01T10:00:02Z",
                                              "2024-05-01T11:30:00Z",
                                              "2024-05-01T12:00:00Z",
                                              "2024-05-01T12:00:00.5Z"};
  const std::optional<std::string> instruments[] = {"AAPL", "MSFT", "TSLA", "", std::nullopt};
  // FILLED is listed twice to make it twice as likely; the missing status must count as
  // unfinished.
  const std::optional<std::string> statuses[] = {
      "NEW", "WORKING", "FILLED", "FILLED", "CANCELLED", "REJECTED", "COMPLETED", std::nullopt};
  const std::optional<std::string> effects[] = {"OPENING", "OPENING", "CLOSING", std::nullopt};
  // These prices are whole quarters and the quantities whole numbers, so products and sums are
  // exact in a double. That is what lets P&L be compared for equality whatever the order of
  // adding.
  const std::optional<double> prices[] = {10.0, 10.5, 11.25, 9.75, std::nullopt};
  const std::optional<double> quantities[] = {1.0, 2.0, 5.0, -3.0, 0.0, std::nullopt};
  int version = 0;
  auto random_order = [&]() {
    Order o;
    // Only 400 names, so many orders replace an earlier one. The same name may arrive as a chain
    // id one time and as a bare order id the next.
    const std::string name = "k" + std::to_string(pick(400));
    switch (pick(8)) {
      case 0:
        o.order_id = name;  // known by its order id alone
        break;
      case 1:
        break;  // no identity
      default:
        o.order_chain_id = name;
        o.order_id = "id-" + name;
    }
    // Counts up across all orders, so no two share a version and any outdated copy is noticed.
    o.version = ++version;
    if (pick(4) == 0) {
      o.issue_time = times[pick(std::size(times))];
    } else {
      o.transaction_time = times[pick(std::size(times))];
    }
    o.instrument = instruments[pick(std::size(instruments))];
    o.status = statuses[pick(std::size(statuses))];
    o.side = pick(2) == 0 ? "BUY" : "SELL";
    o.average_price = prices[pick(std::size(prices))];
    o.filled_quantity = quantities[pick(std::size(quantities))];
    // Without an effect the order gets no legs at all, so it neither opens nor closes anything.
    if (const auto& effect = effects[pick(std::size(effects))]) {
      OrderLeg leg;
      leg.position_effect = effect;
      o.legs = std::vector<OrderLeg>{leg};
    }
    return o;
  };

  SessionOrders first(4);
  // The loop goes through this pointer so that it can carry on with the moved session; `first` is
  // not used again after the move.
  SessionOrders* got = &first;
  std::optional<SessionOrders> moved;
  Oracle want;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const std::size_t kind = pick(100);
    // Out of 100 draws, 70 put one order, 15 erase, 14 put a batch and 1 clears everything.
    if (kind < 70) {
      run(*got, want, put(random_order()));
    } else if (kind < 85) {
      // The name may well be absent, in which case erase has to return false.
      run(*got, want, drop("k" + std::to_string(pick(400))));
    } else if (kind < 99) {
      std::vector<Order> batch;
      // The size is drawn once and runs from 0 to 39, so empty batches occur too. A batch may hold
      // the same identity twice, and then the later order must win.
      for (std::size_t i = 0, n = pick(40); i < n; ++i) batch.push_back(random_order());
      run(*got, want, put_all(std::move(batch)));
    } else {
      run(*got, want, clear_all());
    }
    if (step == 2000) {
      moved.emplace(std::move(first));
      got = &*moved;
    }
    // The full comparison sorts and recounts everything, so after the first 200 steps it runs on
    // every twentieth only. Step 2000 is among those, which checks the session right after its
    // move.
    if (step < 200 || step % 20 == 0) {
      expect_same(*got, want);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  expect_same(*got, want);
  EXPECT_GT(got->size(), 100u);  // the walk did fill the session
}

// Matching is exact: both spellings of cancelled count, while lower case, empty and missing
// statuses do not.
TEST(SessionOrders, TerminalStatuses) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"FILLED", true},   {"COMPLETED", true}, {"CANCELLED", true}, {"CANCELED", true},
      {"REJECTED", true}, {"EXPIRED", true},   {"NEW", false},      {"WORKING", false},
      {"PENDING", false}, {"filled", false},   {"", false},         {std::nullopt, false},
  };
  for (const auto& [status, terminal] : cases) {
    SCOPED_TRACE(status.value_or("(none)"));
    EXPECT_EQ(is_terminal_status(status), terminal);
  }
}

// Collects the P&L of a session with the default block size, fed in the order given. Keys without
// a value stay out of the map, so an expected 0 differs from an expected absence.
std::map<std::string, double> pnl_of(const std::vector<Order>& orders) {
  SessionOrders session;
  for (const Order& o : orders) session.upsert(o);
  std::map<std::string, double> pnl;
  session.for_each([&](const std::string& key, const Order&) {
    if (auto value = session.realised_pnl(key)) pnl[key] = *value;
  });
  return pnl;
}

// The expected amounts are written out by hand and not taken from the oracle, so a mistake made
// alike in the oracle and the session would still show here.
TEST(RealisedPnl, ClosingFillsMatchOpeningLotsFirstInFirstOut) {
  using Map = std::map<std::string, double>;
  Order unfinished = fill("9", "CLOSING", "SELL", 1, 13, "2024-05-01T15:00:00Z");
  unfinished.status = "WORKING";
  // A finished opening order with nothing filled, dated before the real lot: if it were taken at
  // its price of 5, the close would gain 8 and not 3.
  Order unfilled_lot = fill("8", "OPENING", "BUY", 0, 5, "2024-05-01T09:00:00Z");
  Order no_leg = fill("7", "CLOSING", "SELL", 1, 13, "2024-05-01T15:00:00Z");
  no_leg.legs.reset();
  Order keyless = fill("6", "CLOSING", "SELL", 1, 13, "2024-05-01T15:00:00Z");
  keyless.order_chain_id.reset();
  keyless.order_id = "";
  // The one close in its case that counts: 1 share at 13 against the lot at 10 gives 3, stored
  // under its order id.
  Order by_id = fill("5", "CLOSING", "SELL", 1, 13, "2024-05-01T15:00:00Z");
  by_id.order_chain_id.reset();
  by_id.order_id = "5";
  struct Case {
    const char* name;
    std::vector<Order> orders;
    Map expected;
  };
  const Case cases[] = {
      {"two lots, the second keeps 4",
       {fill("3", "CLOSING", "SELL", 10, 12, "2024-05-01T14:03:00Z"),
        fill("1", "OPENING", "BUY", 4, 10, "2024-05-01T14:00:00Z"),
        fill("2", "OPENING", "BUY", 10, 11, "2024-05-01T14:01:00Z"),
        fill("4", "CLOSING", "SELL", 5, 12, "2024-05-01T14:04:00Z")},
       // The second close takes the 4 left at 11.00; its fifth share finds
       // no lot.
       {{"3", 14.0}, {"4", 4.0}}},
      {"short lot closed by a buy",
       {fill("1", "OPENING", "SELL", -5, 21.5, "2024-05-01T14:00:00Z"),
        fill("2", "CLOSING", "BUY", 5, 20, "2024-05-01T14:01:00Z")},
       {{"2", 7.5}}},
      {"a loss",
       {fill("1", "OPENING", "BUY", 2, 30, "2024-05-01T14:00:00Z"),
        fill("2", "CLOSING", "SELL", 2, 29.25, "2024-05-01T14:01:00Z")},
       {{"2", -1.5}}},
      {"other instrument has no lots",
       {fill("1", "OPENING", "BUY", 2, 30, "2024-05-01T14:00:00Z", "MSFT"),
        fill("2", "CLOSING", "SELL", 2, 29.25, "2024-05-01T14:01:00Z")},
       {}},
      {"no lots at all", {fill("2", "CLOSING", "SELL", 2, 29.25, "2024-05-01T14:01:00Z")}, {}},
      {"a close after the lots ran out has 0",
       {fill("1", "OPENING", "BUY", 2, 30, "2024-05-01T14:00:00Z"),
        fill("2", "CLOSING", "SELL", 2, 31, "2024-05-01T14:01:00Z"),
        fill("3", "CLOSING", "SELL", 2, 31, "2024-05-01T14:02:00Z")},
       {{"2", 2.0}, {"3", 0.0}}},
      {"only finished, filled, legged and keyed orders count",
       {fill("1", "OPENING", "BUY", 10, 10, "2024-05-01T14:00:00Z"), unfilled_lot, unfinished,
        no_leg, keyless, by_id},
       {{"5", 3.0}}},
      {"a close before its lot in time still matches it",
       {fill("2", "CLOSING", "SELL", 1, 12, "2024-05-01T13:00:00Z"),
        fill("1", "OPENING", "BUY", 1, 10, "2024-05-01T14:00:00Z")},
       {{"2", 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole maps, so a P&L for an order that should have none fails as surely as a wrong
    // amount.
    EXPECT_EQ(pnl_of(c.orders), c.expected);
  }
}

}  // namespace
}  // namespace quorell::tui
