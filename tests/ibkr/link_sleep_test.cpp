// How long the TWS link monitor sleeps between looks at the link.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "ibkr/link.hpp"

namespace quorell::ibkr {
namespace {

using namespace std::chrono_literals;

// Checks monitor_sleep() against a table of link states, each giving the silence so far, the age
// of any probe, whether it went unanswered, and the expected sleep. The expected values rest on
// the LinkTimings defaults, so changing a default means reworking the rows.
TEST(LinkMonitorSleep, SleepsUntilTheNextTimeThatCanPass) {
  const LinkTimings t;  // quiet 5 s, answer 5 s, dead 25 s, tick 100 ms
  struct Case {
    const char* what;
    std::chrono::milliseconds silent;
    std::optional<std::chrono::milliseconds> probe_age;
    bool unanswered;
    std::chrono::milliseconds sleep;
  };
  // The nearest deadline wins: at 24 s silent with a 1 s old probe, dead is 1 s off and the late
  // answer 4 s, so the sleep is 1 s.
  const Case cases[] = {
      {"fresh traffic: until a probe is due", 0ms, std::nullopt, false, 5000ms},
      {"quiet 1.2 s: the rest of quiet", 1200ms, std::nullopt, false, 3800ms},
      {"probe just sent: until its answer is late", 5000ms, 0ms, false, 5000ms},
      {"probe 4 s old", 9000ms, 4000ms, false, 1000ms},
      {"dead comes before the answer is late", 24000ms, 1000ms, false, 1000ms},
      {"a time just passed: never below the tick", 5000ms, std::nullopt, false, 100ms},
      {"STALE: every tick, for the probe's answer", 12000ms, 7000ms, true, 100ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor_sleep(t, c.silent,
                            c.probe_age ? std::optional<std::chrono::steady_clock::duration>(
                                              *c.probe_age)
                                        : std::nullopt,
                            c.unanswered),
              c.sleep)
        << c.what;
  }
}

}  // namespace
}  // namespace quorell::ibkr
