// A fixture for tests against a freshly spawned quorell-sim with a quiet
// market: logs in like the platform's browser front end does and keeps the
// session cookie and CSRF token for the /api/ calls.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_process.hpp"

namespace quorell::testing {

// Each test gets its own simulator process. A test normally calls login first, which fills the
// token and cookies that api then sends with every request.
class SimFixture : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so tests can rely on a running
  // simulator with a known port.
  void SetUp() override { start({}); }

  void start(std::vector<std::string> extra) {
    // Port 0 asks for a free port, so the real one has to be read back from the process. Extra
    // arguments are appended after these.
    std::vector<std::string> args{"--quiet-market", "--dxtrade-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = SimProcess::start(args);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    sim = std::move(*started);
    ASSERT_TRUE(sim->dxtrade_port().has_value());
  }

  uint16_t port() const { return *sim->dxtrade_port(); }

  // Loads the login page, takes the token, logs in; keeps the cookies.
  void login(const std::string& user = "demo", const std::string& password = "demo") {
    auto page = http_exchange(port(), "GET", "/");
    ASSERT_TRUE(page.has_value());
    const std::string& html = page->body;
    const size_t name = html.find("name=\"csrf\"");
    ASSERT_NE(name, std::string::npos);
    // Looks for the content attribute after the name attribute, so the page must have them in that
    // order. The 9 skips the characters of content=" itself, and the token runs to the next quote.
    const size_t content = html.find("content=\"", name) + 9;
    csrf = html.substr(content, html.find('"', content) - content);
    auto answer = http_exchange(port(), "POST", "/api/auth/login",
                                nlohmann::json{{"password", password}, {"username", user}}.dump(),
                                {{"Content-Type", "application/json; charset=UTF-8"}});
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200);
    // Starts afresh so that a second login replaces the earlier session instead of adding to it.
    cookie.clear();
    for (const auto& set : answer->headers_named("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      // Keeps only the name and value: "a=1; Path=/" becomes "a=1". Several cookies are joined
      // with "; " as the Cookie header requires.
      cookie += set.substr(0, set.find(';'));
    }
  }

  // Before login the token and cookie are empty strings but are still sent. A transport failure is
  // recorded and gives a default reply, while an HTTP error status is returned for the test to
  // judge.
  HttpReply api(const std::string& method, const std::string& target,
                const std::string& body = {}) {
    auto reply = http_exchange(port(), method, target, body,
                               {{"Content-Type", "application/json; charset=UTF-8"},
                                {"X-CSRF-Token", csrf},
                                {"Cookie", cookie}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().text());
    return reply.value_or(HttpReply{});
  }

  nlohmann::json state() {
    auto s = sim->state();
    EXPECT_TRUE(s.has_value());
    return s.value_or(nlohmann::json::object());
  }

  // The order with that id in the simulator's state (null when missing).
  nlohmann::json order_in_state(int64_t id) {
    // Held in a variable because the loop refers into it; looping directly over a member of the
    // temporary would leave that reference dangling before C++23.
    const nlohmann::json all = state();
    for (const auto& o : all["orders"]) {
      if (o["orderId"] == id) return o;
    }
    return nullptr;
  }

  static std::string order_body(const std::string& side, double quantity,
                                const std::string& type = "MARKET",
                                std::optional<double> limit = {},
                                const std::string& symbol = "AAPL") {
    nlohmann::json leg{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}};
    // The explicit array call keeps legs a list even with its single element, instead of leaving
    // that to brace initialization.
    nlohmann::json body{{"accountId", "SIM-PAPER-1"},
                        {"directExchange", false},
                        {"legs", nlohmann::json::array({leg})},
                        {"orderSide", side},
                        {"orderType", type},
                        {"quantity", quantity},
                        {"requestId", "gwt-uid-1234-abc"},
                        {"timeInForce", "DAY"}};
    // The key is left out, not set to null, when no limit is given, so a LIMIT body without a
    // price can also be built.
    if (limit) body["limitPrice"] = *limit;
    return body.dump();
  }

  std::unique_ptr<SimProcess> sim;
  std::string csrf;
  std::string cookie;
};

}  // namespace quorell::testing
