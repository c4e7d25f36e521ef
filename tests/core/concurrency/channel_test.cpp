/*
 * Tests how a channel behaves when its ends go away, when a wait times out or is stopped, and when
 * several threads send at once. Senders and receivers are dropped by moving them into a scope that
 * ends, since closing follows from their lifetime. A common thread is that values already queued
 * are delivered before the channel reads as closed.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorell {
namespace {

TEST(Channel, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
  EXPECT_EQ(v, 7);
  {
    auto moved = std::move(tx);
    ASSERT_TRUE(moved.send(8));
  }
  // The last sender is gone, but the queued value is still delivered first.
  EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, BlockingRecvEndsWhenSendersGo) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(1);
    // Keeps the sender alive for a while, so the second `recv` will normally be waiting already
    // when the sender goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_EQ(rx.recv(), std::optional<int>(1));
  EXPECT_EQ(rx.recv(), std::nullopt);  // returns once the thread's sender dies
  t.join();
}

TEST(Channel, RecvForTimesOut) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, std::chrono::milliseconds(10)), TryRecv::Empty);
  tx.send(3);
  EXPECT_EQ(rx.recv_for(v, std::chrono::milliseconds(10)), TryRecv::Value);
  EXPECT_EQ(v, 3);
}

TEST(Channel, AWaitStopEndsABlockedRecvWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  auto stop = rx.wait_stop();
  std::vector<std::optional<int>> got;
  std::thread waiter([&rx = rx, &got] {
    got.push_back(rx.recv());  // the first value
    got.push_back(rx.recv());  // blocks until stopped: nothing more comes
  });
  ASSERT_TRUE(tx.send(1));
  // May run before the waiter reaches either `recv`. The result is the same, because the queued 1
  // is delivered before the stop is seen.
  stop.stop();
  waiter.join();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
  // Stopped waits read as closed, yet what is sent later is still delivered.
  ASSERT_TRUE(tx.send(2));
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, std::chrono::hours(1)), TryRecv::Value);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.try_recv(v), TryRecv::Closed);
}

TEST(Channel, ManyProducersDeliverEveryValueInPerSenderOrder) {
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < PRODUCERS; ++p) {
    // Each thread holds its own copy of the sender. The original is dropped below; if it lived on,
    // the `recv` loop would never see the channel close.
    threads.emplace_back([p, tx]() mutable {
      for (int i = 0; i < PER_PRODUCER; ++i) tx.send({p, i});
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(PRODUCERS, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // Values from different producers may interleave freely, but those of one producer must arrive
    // as 0, 1, 2 and so on, so a lost, repeated or swapped value fails here.
    ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
    ++next[v->first];
    ++total;
  }
  EXPECT_EQ(total, PRODUCERS * PER_PRODUCER);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quorell
