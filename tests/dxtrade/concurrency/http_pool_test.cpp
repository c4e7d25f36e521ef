// One HttpClient used from several threads at once: every caller gets its own
// answer, and the shared pool stays consistent (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dxtrade/http.hpp"
#include "loopback_http_server.hpp"

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;

// The server echoes target and body, and no two calls share either, so an answer handed to the
// wrong caller shows up as a mismatch.
TEST(HttpClientConcurrency, ParallelCallersEachGetTheirOwnAnswer) {
  ScopedEnv env(quorell::testing::no_proxy_env());
  LoopbackHttpServer server([](const RecordedRequest& r) {
    return CannedResponse{200, {}, "echo:" + r.target + ":" + r.body};
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 8;
  // Sized up front and never resized, with each thread writing only to its own entry, so no lock
  // is needed. It is read after the joins.
  std::vector<std::vector<std::string>> mismatches(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is copied because the loop goes on changing t.
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // Thread 2, call 3 sends body-203; numbers stay distinct while PER_THREAD is at most 100.
        std::string body = "body-" + std::to_string(t * 100 + i);
        auto answer = (*client)->send(HttpMethod::Post, server.base() + target,
                                      {{"Content-Type", "text/plain"}}, body);
        std::string expected = "echo:" + target + ":" + body;
        if (!answer) {
          mismatches[t].push_back(target + " failed: " + answer.error().text());
        } else if (answer->body != expected) {
          mismatches[t].push_back(target + " got " + answer->body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t].front();
  }
  // Exactly 6 * 8 = 48 requests.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace quorell::dxtrade
