// Guarded<T>: the value is reached only under its lock, so changes made from
// several threads at once all land, and a reader never sees half of one.
#include "guarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorell {
namespace {

struct Pair {
  int first = 0;
  int second = 0;
};

TEST(Guarded, ChangesFromSeveralThreadsAllLandAndReadersSeeThemWhole) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 5000;
  Guarded<Pair> pair;
  bool torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&pair] {
      for (int i = 0; i < ROUNDS; ++i)
        pair.with_lock([](Pair& p) {
          ++p.first;
          ++p.second;
        });
    });
  std::thread reader([&pair, &torn] {
    for (int i = 0; i < ROUNDS; ++i)
      if (pair.with_lock([](const Pair& p) { return p.first != p.second; })) torn = true;
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_FALSE(torn);
  const Guarded<Pair>& read_only = pair;
  EXPECT_EQ(read_only.with_lock([](const Pair& p) { return p.first; }), THREADS * ROUNDS);
  EXPECT_EQ(read_only.with_lock([](const Pair& p) { return p.second; }), THREADS * ROUNDS);
}

TEST(Guarded, GivesBackWhatTheCallGivesAndStartsFromItsValue) {
  Guarded<std::string> text{"old"};
  const std::string before = text.with_lock([](std::string& s) { return std::exchange(s, "new"); });
  EXPECT_EQ(before, "old");
  EXPECT_EQ(text.with_lock([](const std::string& s) { return s; }), "new");
}

}  // namespace
}  // namespace quorell
