// The debug diagnostics of the DXtrade trading operations, with QUORELL_DEBUG
// set for this whole binary (the switch is read once per process, so it is
// set before main runs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "dxtrade/handle.hpp"
#include "loopback_http_server.hpp"

namespace {
// setenv returns 0 on success. The outcome is kept so that SetUp can fail the tests if the switch
// could not be set.
const bool DEBUG_SET = [] { return ::setenv("QUORELL_DEBUG", "1", 1) == 0; }();
}  // namespace

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;

// Runs trading operations against a local server with prepared answers and compares the text they
// write to standard error. A test sets answers by path with answer(), then passes the operation to
// diagnostics().
class HandleDebugTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a missing switch is not mistaken
  // for missing diagnostics.
  void SetUp() override { ASSERT_TRUE(DEBUG_SET); }

  // The path goes in without its query. A second answer for the same path replaces the first,
  // which the table test below relies on.
  void answer(const std::string& path, CannedResponse response) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(response);
  }

  // Runs `call` on a handle for account ACC1 and gives what it wrote to
  // standard error, with the server's base URL replaced by "{base}".
  template <typename Call>
  std::string diagnostics(Call call) {
    auto agent = HttpClient::create();
    EXPECT_TRUE(agent.has_value());
    // The handle is built before the capture starts, so the text returned covers the call alone.
    DxTradeHandle handle(server_.base(), "tok", "trk", std::nullopt, *agent, CookieJar{}, "ACC1");
    ::testing::internal::CaptureStderr();
    call(handle);
    std::string text = ::testing::internal::GetCapturedStderr();
    // Replaces one occurrence per round until none is left. The search starts over each time,
    // which ends because "{base}" does not itself contain the URL.
    for (size_t at; (at = text.find(server_.base())) != std::string::npos;) {
      text.replace(at, server_.base().size(), "{base}");
    }
    return text;
  }

  // Members are built in this order and destroyed in reverse, so the environment is set before the
  // server exists and outlasts it.
  ScopedEnv env_{quorell::testing::no_proxy_env()};
  // Guards answers_, which the test changes through answer() and the server's handler reads.
  std::mutex mutex_;
  std::map<std::string, CannedResponse> answers_;
  // Declared last because the handler uses mutex_ and answers_: both exist before the server does
  // and are destroyed after it.
  LoopbackHttpServer server_{[this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // Cuts the query off, so "/api/orders/historyToOrders?from=1&to=2" finds the answer for
    // "/api/orders/historyToOrders". Without a "?" find gives npos and substr keeps the whole
    // target.
    auto it = answers_.find(r.target.substr(0, r.target.find('?')));
    // A path with no prepared answer gets a 200 with an empty JSON object.
    return it == answers_.end() ? CannedResponse{200, {}, "{}"} : it->second;
  }};
};

// The first body is 501 characters long and is shown cut to 500. The second request fails with
// HTTP 500, which is reported, yet subscribe_quotes still returns true.
TEST_F(HandleDebugTest, SubscribeQuotesReportsBothRequests) {
  answer("/api/instruments/subscribeInstrumentSymbols", {200, {}, std::string(501, 'i')});
  answer("/api/marketdata", {500, {}, "down"});
  EXPECT_EQ(
      diagnostics([](DxTradeHandle& h) { EXPECT_TRUE(h.subscribe_quotes({"AAPL"})); }),
      "[instruments] PUT {base}/api/instruments/subscribeInstrumentSymbols "
      "body={\"instruments\":[\"AAPL\"]}\n"
      "[instruments] subscribe response: " +
          std::string(500, 'i') +
          "\n"
          "[quotes] PUT {base}/api/marketdata "
          "body={\"symbolsToAdd\":[\"AAPL\"],\"symbolsToRemove\":[]}\n"
          "[quotes] marketdata subscribe failed: HTTP 500 from {base}/api/marketdata: down\n");
}

// The return values differ by operation: a refused history request still gives true, while a
// refused issue, accept or decline gives false. A successful accept writes no line after its
// request, so its response body does not appear.
TEST_F(HandleDebugTest, OrderHistoryAndShortLocatesReportTheirOutcome) {
  struct Case {
    const char* name;
    std::string path;
    CannedResponse response;
    // std::function lets lambdas of different types share one table.
    std::function<void(DxTradeHandle&)> call;
    std::string expected;
  };
  // Accept sends the id as shortLocateOrderId and decline as locateId; the expected lines hold
  // both names fixed.
  const Case cases[] = {
      {"history accepted",
       "/api/orders/historyToOrders",
       {200, {}, "{}"},
       [](DxTradeHandle& h) { EXPECT_TRUE(h.request_order_history(1, 2)); },
       "[orders] POST {base}/api/orders/historyToOrders?from=1&to=2\n"
       "[orders] historyToOrders request accepted\n"},
      {"history failed",
       "/api/orders/historyToOrders",
       {404, {}, "no"},
       [](DxTradeHandle& h) { EXPECT_TRUE(h.request_order_history(1, 2)); },
       "[orders] POST {base}/api/orders/historyToOrders?from=1&to=2\n"
       "[orders] historyToOrders failed: HTTP 404 from "
       "{base}/api/orders/historyToOrders?from=1&to=2: no\n"},
      {"issue",
       "/api/shortlocate/issue",
       {200, {}, "{\"id\":5}"},
       [](DxTradeHandle& h) { EXPECT_TRUE(h.request_short_locate("GME", 10)); },
       "[sls] POST {base}/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=10\n"
       "[sls] issue response: {\"id\":5}\n"},
      {"issue failed",
       "/api/shortlocate/issue",
       {500, {}, "x"},
       [](DxTradeHandle& h) { EXPECT_FALSE(h.request_short_locate("GME", 10)); },
       "[sls] POST {base}/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=10\n"
       "[sls] issue failed: HTTP 500 from "
       "{base}/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=10: x\n"},
      {"accept",
       "/api/shortlocate/accept",
       {200, {}, "ignored"},
       [](DxTradeHandle& h) { EXPECT_TRUE(h.accept_short_locate("7")); },
       "[sls] POST {base}/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=7 (accept)\n"},
      {"accept failed",
       "/api/shortlocate/accept",
       {410, {}, "gone"},
       [](DxTradeHandle& h) { EXPECT_FALSE(h.accept_short_locate("7")); },
       "[sls] POST {base}/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=7 (accept)\n"
       "[sls] accept failed: HTTP 410 from "
       "{base}/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=7: gone\n"},
      {"decline failed",
       "/api/shortlocate/decline",
       {400, {}, "bad"},
       [](DxTradeHandle& h) { EXPECT_FALSE(h.decline_short_locate("8")); },
       "[sls] POST {base}/api/shortlocate/decline?accountId=ACC1&locateId=8 (decline)\n"
       "[sls] decline failed: HTTP 400 from "
       "{base}/api/shortlocate/decline?accountId=ACC1&locateId=8: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the call. Neighbouring cases use the same path with different responses,
    // and this overwrites what the previous case left.
    answer(c.path, c.response);
    EXPECT_EQ(diagnostics(c.call), c.expected);
  }
}

}  // namespace
}  // namespace quorell::dxtrade
