// The simulated DXtrade platform over real HTTP: login, session and CSRF
// checks, the request recorder, and the trading endpoints acting on the market.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace quorell::testing {
namespace {

using nlohmann::json;

using DxHttp = SimFixture;

// The page is fetched before login() and must still hold the token that login() leaves in csrf, so
// the token does not change in between. An exact body comparison at the end pins down the login
// answer's member order too.
TEST_F(DxHttp, LoginPageCarriesTheTokenAndLoginSetsTheSessionCookie) {
  auto page = http_exchange(port(), "GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html;charset=UTF-8");
  ASSERT_EQ(page->headers_named("Set-Cookie").size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a "starts with" check on
  // the cookie's name. The value after it is left open.
  EXPECT_EQ(page->header("Set-Cookie").rfind("DXTFID=", 0), 0u);
  login();
  EXPECT_EQ(csrf.size(), 32u);
  // name="csrf" is 11 characters long, and one space brings it to 12, so the content attribute
  // must come directly after the name. If both texts were missing, npos would be compared with
  // npos + 12, which wraps round to 11, and the check would still fail.
  EXPECT_EQ(page->body.find("content=\"" + csrf + "\""), page->body.find("name=\"csrf\"") + 12);
  EXPECT_EQ(cookie.rfind("JSESSIONID=", 0), 0u);
  // The fixture's cookie string holds two cookies joined by "; ", ready to be sent back as one
  // Cookie header.
  EXPECT_NE(cookie.find("; DXT-AUTH=1"), std::string::npos);
  auto ok =
      http_exchange(port(), "POST", "/api/auth/login", R"({"password":"demo","username":"demo"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, R"({"loginInfoTO":{"successful":true,"userLogin":"demo"}})");
}

// A wrong password is not an HTTP error here: the answer is 200 with "successful":false, so a
// client has to read the body. Status 400 is kept for bodies that are not JSON or lack a member.
// The "Demo" case shows that user names are case-sensitive.
TEST_F(DxHttp, WrongCredentialsAndMalformedLoginsAreRefused) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"password":"nope","username":"demo"})", 200,
       R"({"loginInfoTO":{"errorMessage":"Invalid username or password","successful":false}})"},
      {R"({"password":"demo","username":"Demo"})", 200,
       R"({"loginInfoTO":{"errorMessage":"Invalid username or password","successful":false}})"},
      {R"({"username":"demo"})", 400,
       R"({"description":"Expected {\"password\",\"username\"}","errorCode":"BAD_REQUEST"})"},
      {"not json", 400,
       R"({"description":"Expected {\"password\",\"username\"}","errorCode":"BAD_REQUEST"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = http_exchange(port(), "POST", "/api/auth/login", c.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.answer);
    // Neither kind of refusal may hand out a cookie, including the one that answers 200.
    EXPECT_TRUE(reply->headers_named("Set-Cookie").empty());
  }
}

TEST_F(DxHttp, ConfiguredCredentialsReplaceTheDemoOnes) {
  // The simulator the fixture holds is let go before start() runs another with its own arguments.
  // The requests below call port() afresh, so they reach the new one.
  sim.reset();
  start({"--user", "alice", "--password", "s3cret"});
  auto demo =
      http_exchange(port(), "POST", "/api/auth/login", R"({"password":"demo","username":"demo"})");
  ASSERT_TRUE(demo.has_value());
  // Once credentials are configured, the demo pair gets the ordinary failed-login answer instead
  // of working alongside them.
  EXPECT_NE(demo->body.find("\"successful\":false"), std::string::npos);
  login("alice", "s3cret");
  EXPECT_EQ(api("GET", "/api/userSettings").status, 200);
}

// A missing or unknown session answers 401 even when the token is right, while a good session with
// a missing or wrong token answers 403. Plain GET calls are held to the token as well.
TEST_F(DxHttp, EveryApiCallNeedsTheSessionCookieAndTheToken) {
  login();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string unauthorized =
      R"({"description":"Authentication required","errorCode":"UNAUTHORIZED"})";
  const std::string forbidden = R"({"description":"Invalid CSRF token","errorCode":"FORBIDDEN"})";
  // The table copies csrf and cookie, so it has to be built after login() has filled them. The
  // last case appends one character to the real token, which a comparison of only its first 32
  // characters would let through.
  const Case cases[] = {
      {"no cookie", {{"X-CSRF-Token", csrf}}, 401, unauthorized},
      {"unknown session",
       {{"X-CSRF-Token", csrf}, {"Cookie", "JSESSIONID=0123"}},
       401,
       unauthorized},
      {"page cookie only", {{"X-CSRF-Token", csrf}, {"Cookie", "DXTFID=1"}}, 401, unauthorized},
      {"no token", {{"Cookie", cookie}}, 403, forbidden},
      {"wrong token", {{"Cookie", cookie}, {"X-CSRF-Token", csrf + "x"}}, 403, forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five cases against two endpoints make ten requests, and the answer must not depend on which
    // endpoint was asked.
    for (const char* target : {"/api/userSettings", "/api/suggest?text=A"}) {
      auto reply = http_exchange(port(), "GET", target, "", c.headers);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
    }
  }
  // The same endpoint answers normally through api(), so the refusals above came from the headers
  // and not from the target.
  const HttpReply ok = api("GET", "/api/userSettings");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"settings":{"CHART_STYLE":"CANDLES","ORDER_CONFIRMATION":"false"}})");
}

TEST_F(DxHttp, BehaviourSettingsAreCheckedWholeAndExpireSessionsTheChosenWay) {
  login();
  struct Bad {
    const char* body;
    const char* error;
  };
  // The last entry pairs a valid member with an unknown one. Applying members one at a time would
  // already have switched strictOrders on before teleport was refused, which the read-back after
  // the loop would show.
  const Bad bad[] = {
      {"[]", "expected a JSON object"},
      {R"({"refuseSwitch":1})", "refuseSwitch must be true or false"},
      {R"({"httpIdleMs":0})", "httpIdleMs must be a positive integer"},
      {R"({"expireSessions":"soon"})", "expireSessions must be \"401\" or \"redirect\""},
      {R"({"strictOrders":true,"teleport":true})", "unknown behaviour teleport"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto reply = http_exchange(port(), "POST", "/__sim/dx-behaviour", b.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    // dump() escapes the quotes inside the expireSessions message, so the expected text is built
    // rather than typed. The outer parentheses keep the macro from splitting its argument at the
    // comma inside the braces.
    EXPECT_EQ(reply->body, (json{{"error", b.error}}.dump()));
  }
  // Nothing of a refused setting was applied.
  auto now = http_exchange(port(), "GET", "/__sim/dx-behaviour");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->body,
            R"({"echoRequestId":true,"expiredRedirects":false,"httpIdleMs":120000,"refuseSwitch":false,"strictOrders":false})");

  auto expired = http_exchange(port(), "POST", "/__sim/dx-behaviour",
                               R"({"expireSessions":"redirect"})");
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 200);
  // This call meets the expired session before anyone looks at its body: "{}" is no valid order,
  // yet the answer is the redirect and not an order error.
  const HttpReply redirected = api("POST", "/api/orders/single", "{}");
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.header("Location"), "/login");
  // The first session was expired above, so a second one is needed to see what the "401" way does
  // to a session that was good until then.
  login();
  ASSERT_EQ(http_exchange(port(), "POST", "/__sim/dx-behaviour", R"({"expireSessions":"401"})")
                ->status,
            200);
  const HttpReply refused = api("POST", "/api/orders/single", "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            R"({"description":"Authentication required","errorCode":"UNAUTHORIZED"})");
}

// The recorder has to keep what a client really sent, so the request uses an escaped target,
// mixed-case header names and an order that is not alphabetical.
TEST_F(DxHttp, RecordsRequestsAsReceivedButNotControlCalls) {
  ASSERT_TRUE(sim->clear());
  // The request carries no session cookie. Its reply status is not checked, because recording does
  // not depend on the call being accepted.
  auto sent = http_exchange(port(), "PUT", "/api/marketdata?x=%20y", "{\"a\":1}",
                            {{"X-Zeta", "last"}, {"accept", "*/*"}, {"X-Alpha", "v: 1"}});
  ASSERT_TRUE(sent.has_value());
  // This control call sits between the request and the reading of the list. Were it recorded, the
  // size below would be 2 instead of 1.
  ASSERT_TRUE(sim->state().has_value());
  auto recorded = sim->requests();
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->size(), 1u);
  const json& r = (*recorded)[0];
  EXPECT_EQ(r["method"], "PUT");
  // The target keeps its query and the %20 undecoded.
  EXPECT_EQ(r["target"], "/api/marketdata?x=%20y");
  EXPECT_EQ(r["body"], "{\"a\":1}");
  // Headers are compared as a list of pairs because a JSON object would sort the names and lose
  // the order of arrival. Host, Content-Length and Connection are added by the test's HTTP client;
  // the 7 is the length of {"a":1}.
  const json want =
      json::array({json::array({"Host", "127.0.0.1:" + std::to_string(port())}),
                   json::array({"X-Zeta", "last"}), json::array({"accept", "*/*"}),
                   json::array({"X-Alpha", "v: 1"}), json::array({"Content-Length", "7"}),
                   json::array({"Connection", "close"})});
  EXPECT_EQ(r["headers"], want);
  ASSERT_TRUE(sim->clear());
  EXPECT_EQ(sim->requests().value_or(json()).size(), 0u);
}

// One position is carried through the whole test: bought at the market, partly sold by a resting
// limit order, then closed. Each quote is set by hand so that the fill prices are known.
TEST_F(DxHttp, OrdersFillRestCancelAndClose) {
  login();
  ASSERT_TRUE(sim->set_quote("AAPL", 189.98, 190.02, 190.00));
  // The pre-check takes the same body as a real order but must leave the order list empty.
  const HttpReply precheck =
      api("POST", "/api/prospectiveMetrics/orders/single", order_body("BUY", 100));
  EXPECT_EQ(precheck.status, 200);
  EXPECT_TRUE(state()["orders"].empty()) << "a pre-check places nothing";

  const HttpReply market = api("POST", "/api/orders/single", order_body("BUY", 100));
  ASSERT_EQ(market.status, 200) << market.body;
  const int64_t filled_id = json::parse(market.body)["orderId"];
  // The reply gives back the request id of the order body, and the order keeps that same id as its
  // clientOrderId, which lets a client match the two.
  EXPECT_EQ(market.body, json({{"orderId", filled_id}, {"requestId", "gwt-uid-1234-abc"}}).dump());
  json o = order_in_state(filled_id);
  EXPECT_EQ(o["status"], "COMPLETED");
  // A market buy pays the ask, 190.02, not the last price of 190.00. For 100 shares that gives the
  // cost of 19002 checked below.
  EXPECT_EQ(o["averagePrice"], 190.02);
  EXPECT_EQ(o["clientOrderId"], "gwt-uid-1234-abc");
  json positions = state()["positions"];
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0]["quantity"], 100.0);
  EXPECT_EQ(positions[0]["cost"], 19002.0);

  // A sale carries a negative quantity. Its limit of 195.00 is above the bid of 189.98, so the
  // order rests.
  const HttpReply resting =
      api("POST", "/api/orders/single", order_body("SELL", -40, "LIMIT", 195.0));
  ASSERT_EQ(resting.status, 200) << resting.body;
  const int64_t resting_id = json::parse(resting.body)["orderId"];
  EXPECT_EQ(order_in_state(resting_id)["status"], "WORKING");
  ASSERT_TRUE(sim->set_quote("AAPL", 195.10, 195.12, 195.11));
  EXPECT_EQ(order_in_state(resting_id)["status"], "COMPLETED");
  // The new bid of 195.10 has passed the limit of 195.00, and the fill takes the bid, 0.10 better
  // than the limit.
  EXPECT_EQ(order_in_state(resting_id)["averagePrice"], 195.10);

  // With the ask at 195.12, a buy limit of 150.00 cannot fill, which leaves an order that can be
  // cancelled.
  const HttpReply working = api("POST", "/api/orders/single", order_body("BUY", 5, "LIMIT", 150.0));
  const int64_t working_id = json::parse(working.body)["orderId"];
  const std::string cancel_target =
      "/api/orders/cancel?accountId=SIM-PAPER-1&orderChainId=" + std::to_string(working_id);
  const HttpReply cancelled = api("DELETE", cancel_target);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(order_in_state(working_id)["status"], "CANCELED");
  // Cancelling is not repeatable: an order that is already cancelled is final, and the second call
  // is refused with 400.
  const HttpReply again = api("DELETE", cancel_target);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            json({{"description", "Order " + std::to_string(working_id) + " is already final"},
                  {"errorCode", "CANCEL_REJECTED"}})
                .dump());

  // The state is read again because the sale has changed it. There is still one position, so the
  // 40 shares sold did not open a second one, and its code is needed to close it.
  positions = state()["positions"];
  ASSERT_EQ(positions.size(), 1u);
  const std::string code = positions[0]["positionKey"]["positionCode"];
  const HttpReply closed =
      api("POST", "/api/positions/close",
          json{{"positionKey",
                {{"accountId", "SIM-PAPER-1"}, {"positionCode", code}, {"symbol", "AAPL"}}},
               {"requestId", "gwt-uid-2000-x"}}
              .dump());
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(state()["positions"].empty());
}

TEST_F(DxHttp, MalformedOrdersAreRefusedWithTheReason) {
  login();
  // Starts from a valid order body and changes one member, so that the refusal can be traced to
  // that member alone.
  auto with = [](const std::string& body, const std::function<void(json&)>& change) {
    json j = json::parse(body);
    change(j);
    return j.dump();
  };
  struct Case {
    std::string body;
    std::string reason;
  };
  // A quantity of 0 fits neither side and is reported as a sign mismatch. Side names are
  // case-sensitive, and an empty account leaves the reason ending in a space.
  const Case cases[] = {
      {order_body("SELL", 100), "Quantity sign does not match order side"},
      {order_body("BUY", -100), "Quantity sign does not match order side"},
      {order_body("BUY", 0), "Quantity sign does not match order side"},
      {order_body("sell", 100), "Invalid order side sell"},
      {order_body("BUY", 1, "MARKET", 10.0), "A MARKET order carries no limit price"},
      {order_body("BUY", 1, "LIMIT"), "Limit price required for LIMIT orders"},
      {order_body("BUY", 1, "MARKET", {}, "NOPE"), "Unknown symbol NOPE"},
      {with(order_body("BUY", 1), [](json& j) { j["legs"][0]["instrumentId"] = 1; }),
       "Instrument id does not match AAPL"},
      {with(order_body("BUY", 1), [](json& j) { j["accountId"] = ""; }), "Unknown account "},
      {with(order_body("BUY", 1), [](json& j) { j["accountId"] = "DU1234567"; }),
       "Unknown account DU1234567"},
      {with(order_body("BUY", 1), [](json& j) { j.erase("requestId"); }),
       "Missing text member requestId"},
      {with(order_body("BUY", 1), [](json& j) { j["legs"] = json::array(); }),
       "Exactly one leg is supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The pre-check must refuse with the same reason as the real endpoint, or a client could pass
    // the one and fail the other.
    for (const char* target : {"/api/orders/single", "/api/prospectiveMetrics/orders/single"}) {
      const HttpReply reply = api("POST", target, c.body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body,
                json({{"description", c.reason}, {"errorCode", "INVALID_ORDER"}}).dump());
    }
  }
  // None of the 24 refused calls may have left an order behind.
  EXPECT_TRUE(state()["orders"].empty());
  // The instrument id the platform gives for the symbol is accepted.
  const HttpReply ok =
      api("POST", "/api/orders/single",
          with(order_body("BUY", 1), [](json& j) { j["legs"][0]["instrumentId"] = 265598; }));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(DxHttp, LookupsAnswerLikeThePlatform) {
  login();
  // Lower-case "ms" finds MSFT, so the search ignores case.
  const HttpReply suggest = api("GET", "/api/suggest?text=ms");
  EXPECT_EQ(
      suggest.body,
      R"({"suggests":[{"description":"Microsoft Corporation","id":272093,"name":"MSFT","type":"STOCK"}]})");
  // An empty search text gives an empty list, not the whole list of instruments.
  EXPECT_EQ(api("GET", "/api/suggest?text=").body, R"({"suggests":[]})");
  const HttpReply info =
      api("GET", "/api/instruments/info?symbol=SPY&timezoneOffset=-300&withExDividends=true");
  EXPECT_EQ(info.status, 200);
  const json instrument = json::parse(info.body);
  EXPECT_EQ(instrument["symbol"], "SPY");
  EXPECT_EQ(instrument["id"], 756733);
  const HttpReply missing = api("GET", "/api/instruments/info?symbol=XYZ");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"description":"Unknown symbol XYZ","errorCode":"NOT_FOUND"})");
  // An unknown path and an unknown symbol share status 404 and the code NOT_FOUND; only the
  // description tells them apart.
  const HttpReply unknown = api("GET", "/api/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"description":"No such endpoint: GET /api/nothing","errorCode":"NOT_FOUND"})");
}

}  // namespace
}  // namespace quorell::testing
