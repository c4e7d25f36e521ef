// DxTradeHandle shared between threads: an operation that renders its headers
// while an account switch is on the wire waits for the switch and then sends
// the cookies the switch brought; parallel operations and switches keep the
// handle consistent (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxtrade/handle.hpp"
#include "loopback_http_server.hpp"

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;

// Holds the switch answer until released, so a test can act while the
// switch request is in flight.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool switch_arrived = false;
  bool released = false;
};

TEST(HandleConcurrency, OperationsWaitForAnAccountSwitchInFlight) {
  ScopedEnv env(quorell::testing::no_proxy_env());
  Gate gate;
  LoopbackHttpServer server([&](const RecordedRequest& r) {
    if (r.target.rfind("/api/accounts/switch", 0) == 0) {
      std::unique_lock lock(gate.mutex);
      gate.switch_arrived = true;
      gate.cv.notify_all();
      gate.cv.wait(lock, [&] { return gate.released; });
      return CannedResponse{200, {{"Set-Cookie", "session=after-switch"}}, "{}"};
    }
    return CannedResponse{200, {}, "ok"};
  });
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  CookieJar jar;
  jar.merge_set_cookie("session=before-switch");
  auto handle = std::make_shared<DxTradeHandle>(server.base(), "tok", "trk", std::nullopt, *agent,
                                                jar, "ACC1");

  std::thread switcher([&] { EXPECT_TRUE(handle->switch_account("ACC2").has_value()); });
  {
    std::unique_lock lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.switch_arrived; });
  }
  std::thread canceller([&] { EXPECT_TRUE(handle->cancel_order("ACC2", "9").has_value()); });
  // Give the canceller time to reach the jar's lock; if it has not, the
  // assertion below still holds, so this wait cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(gate.mutex);
    gate.released = true;
  }
  gate.cv.notify_all();
  switcher.join();
  canceller.join();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].header("Cookie"), "session=before-switch");
  EXPECT_EQ(requests[1].target, "/api/orders/cancel?accountId=ACC2&orderChainId=9");
  EXPECT_EQ(*requests[1].header("Cookie"), "session=after-switch");
  EXPECT_EQ(handle->account_id(), "ACC2");
}

TEST(HandleConcurrency, ParallelOrdersAndSwitchesStayConsistent) {
  ScopedEnv env(quorell::testing::no_proxy_env());
  LoopbackHttpServer server([](const RecordedRequest& r) {
    if (r.target.rfind("/api/accounts/switch", 0) == 0) {
      std::string account = r.target.substr(r.target.find('=') + 1);
      return CannedResponse{200, {{"Set-Cookie", "acct=" + account}}, "{}"};
    }
    return CannedResponse{200, {}, "ok"};
  });
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  auto handle = std::make_shared<DxTradeHandle>(server.base(), "tok", "trk", "SMART", *agent,
                                                CookieJar{}, "A0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t == 0) {
          EXPECT_TRUE(handle->switch_account("A" + std::to_string(i + 1)).has_value());
        } else {
          EXPECT_TRUE(handle->request_short_locate("S" + std::to_string(t), i).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(handle->account_id(), "A5");
  EXPECT_EQ(handle->cookie_header(), "acct=A5");
  EXPECT_EQ(server.requests().size(), 20u);
}

}  // namespace
}  // namespace quorell::dxtrade
