// The outgoing-message pacer: a token bucket below TWS's 50 messages per
// second, with orders ahead of data. Driven by a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>

#include "tws/pacer.hpp"

namespace {

using namespace std::chrono_literals;
using tws::Pacer;
using tws::Urgency;

// Sends as fast as the pacer allows for `span`, in 1 ms steps, and returns
// the largest number of messages inside any one-second window.
int busiest_second(Pacer& pacer, Urgency urgency, std::chrono::milliseconds span) {
  std::vector<Pacer::Clock::time_point> sent;
  const auto start = Pacer::Clock::time_point{} + 1h;
  for (auto now = start; now < start + span; now += 1ms) {
    while (pacer.take(urgency, now) == Pacer::Clock::duration::zero()) sent.push_back(now);
  }
  int most = 0;
  for (std::size_t i = 0, j = 0; i < sent.size(); ++i) {
    while (sent[i] - sent[j] >= 1s) ++j;
    most = std::max(most, static_cast<int>(i - j + 1));
  }
  return most;
}

TEST(Pacer, NoSecondEverHoldsMoreThanTwsAllows) {
  for (Urgency urgency : {Urgency::Order, Urgency::Data}) {
    SCOPED_TRACE(urgency == Urgency::Order ? "orders" : "data");
    Pacer pacer(tws::PACE_PER_SECOND, tws::PACE_BURST, tws::PACE_ORDER_RESERVE);
    const int most = busiest_second(pacer, urgency, 5s);
    EXPECT_LE(most, 50);
    EXPECT_GE(most, 35);  // and it is not needlessly slow
  }
}

TEST(Pacer, OrdersGoAheadOfData) {
  const auto t0 = Pacer::Clock::time_point{} + 1h;
  Pacer pacer(35, 15, 5);
  // Data drains the bucket down to the reserve and then waits ...
  int data = 0;
  while (pacer.take(Urgency::Data, t0) == Pacer::Clock::duration::zero()) ++data;
  EXPECT_EQ(data, 10);
  // ... while orders still go at once from the reserve.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pacer.take(Urgency::Order, t0), Pacer::Clock::duration::zero()) << i;
  }
  const auto wait = pacer.take(Urgency::Order, t0);
  EXPECT_GT(wait, 0ms);
  EXPECT_LE(wait, 30ms);  // one token's refill at 35 per second
  // Data yields to a waiting order even when a token is there for it.
  const auto later = t0 + 1s;
  EXPECT_GT(pacer.take(Urgency::Data, later, /*orders_waiting=*/1), Pacer::Clock::duration::zero());
  EXPECT_EQ(pacer.take(Urgency::Data, later, 0), Pacer::Clock::duration::zero());
}

}  // namespace
