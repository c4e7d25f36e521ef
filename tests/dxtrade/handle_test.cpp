// DxTradeHandle's operations against a loopback server playing the platform:
// methods, paths, queries, bodies, headers, answers, error conversions and
// the diagnostic lines that are always written.
#include "dxtrade/handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "loopback_http_server.hpp"

namespace quorell::dxtrade {
namespace {

using quorell::testing::CannedResponse;
using quorell::testing::LoopbackHttpServer;
using quorell::testing::RecordedRequest;
using quorell::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Cuts the target at its first '?'. When there is none, find returns npos and substr keeps the
// whole string, so "/api/suggest?text=A" and "/api/suggest" both give "/api/suggest".
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// A platform whose answer per path each test sets; unknown paths get 200 "{}".
class HandleTest : public ::testing::Test {
 protected:
  // Replaces the path's earlier answer, which lets a test change the platform's reply between two
  // calls. The path must be given without a query, because the server looks answers up by
  // path_of(target). The lock is the one the server's handler takes while the test's own thread
  // waits in a call.
  void answer(const std::string& path, CannedResponse response) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(response);
  }

  // The defaults are what the literal expectations below are written against: "ACC1" in queries
  // and bodies, "trk-1" at the end of an order's requestId, "SMART" as route. Changing one of them
  // breaks patterns in several tests.
  std::shared_ptr<DxTradeHandle> make_handle(std::optional<std::string> account = "ACC1",
                                             std::string tracking = "trk-1",
                                             std::optional<std::string> route = "SMART") {
    auto agent = HttpClient::create();
    EXPECT_TRUE(agent.has_value());
    CookieJar jar;
    // This one cookie is the starting state of the session. Tests that let the platform set
    // another one expect it appended, as "JSESSIONID=abc; acct=ACC2".
    jar.merge_set_cookie("JSESSIONID=abc");
    return std::make_shared<DxTradeHandle>(server_.base(), "tok", std::move(tracking),
                                           std::move(route), *agent, jar, std::move(account));
  }

  std::string base() const { return server_.base(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // Declared first, so it is built before the server and destroyed after it; the environment it
  // sets up covers the whole life of the other members.
  ScopedEnv env_{quorell::testing::no_proxy_env()};
  // Guards answers_, which the test body writes through answer() and the server's handler reads.
  std::mutex mutex_;
  std::map<std::string, CannedResponse> answers_;
  // Has to stay the last member: the handler reaches mutex_ and answers_ through this, so both
  // must exist before the server starts and outlive it when the fixture is destroyed.
  LoopbackHttpServer server_{[this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(path_of(r.target));
    // Hands back a copy made under the lock. The entry stays in the map, so repeated requests to
    // one path get the same answer until the test sets a new one.
    return it == answers_.end() ? CannedResponse{200, {}, "{}"} : it->second;
  }};
};

TEST_F(HandleTest, AuthHeadersAreTheSixteenScriptHeaders) {
  auto handle = make_handle();
  // The token, the tracking id and the cookie are the values make_handle puts in. Origin and
  // Referer follow the server's base and differ by the closing slash.
  HeaderList expected = {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", "tok"},
      {"X-Atmosphere-tracking-id", "trk-1"},
      {"Sec-CH-UA",
       "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\""},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base()},
      {"Referer", base() + "/"},
      {"Cookie", "JSESSIONID=abc"},
  };
  EXPECT_EQ(handle->auth_headers(), expected);
}

TEST_F(HandleTest, PlaceOrderPostsThePreCheckThenTheOrderWithOneHeaderRendering) {
  answer("/api/prospectiveMetrics/orders/single", {200, {}, "{\"margin\":12}"});
  // The order's answer tries to set a cookie on purpose; the last check of this test shows that
  // the handle's cookies stay as they were.
  answer("/api/orders/single", {200, {{"Set-Cookie", "ignored=1"}}, "{\"orderId\":77}"});
  auto handle = make_handle();
  OrderRequest r;
  r.symbol = "AAPL";
  r.side = trading::Side::Sell;
  // The quantity is given unsigned by intent, with the side apart. In the body a sell turns it
  // negative: 10 becomes "quantity":-10, next to "orderSide":"SELL".
  r.quantity = 10;
  r.order_type = trading::OrderType::Limit;
  r.limit_price = 187.5;
  r.time_in_force = trading::TimeInForce::Day;

  ::testing::internal::CaptureStderr();
  auto result = handle->place_order(r);
  // Ends the capture before the first ASSERT, which could leave the test early with stderr still
  // redirected.
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "{\"orderId\":77}");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/orders/single");
  // The body contains a requestId with a number the test cannot know beforehand. Equal bodies
  // therefore show that the pre-check and the order carry the same id and not two separately made
  // ones.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[0].headers, reqs[1].headers);
  EXPECT_EQ(*reqs[1].header("X-Atmosphere-tracking-id"), "trk-1");
  EXPECT_EQ(*reqs[1].header("Cookie"), "JSESSIONID=abc");
  // MatchesRegex has to match the entire body, so an additional member would fail here. The
  // requestId is "gwt-uid-", a number from 1000 to 9999, a dash and the handle's tracking id; the
  // members stand in alphabetical order.
  EXPECT_THAT(
      reqs[1].body,
      MatchesRegex(
          R"(\{"accountId":"ACC1","directExchange":false,"legs":\[\{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],"limitPrice":187\.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-10,"requestId":"gwt-uid-[1-9][0-9]{3}-trk-1","route":"SMART","timeInForce":"DAY"\})"));
  // Compares the complete log: payload, pre-check POST, pre-check answer, order POST. The order's
  // own answer goes back to the caller and gets no line.
  EXPECT_EQ(diag, "[order] payload: " + reqs[1].body + "\n[order] POST " + base() +
                      "/api/prospectiveMetrics/orders/single (pre-check)\n"
                      "[order] pre-check response: {\"margin\":12}\n[order] POST " +
                      base() + "/api/orders/single (order)\n");
  // Answers of trading calls never change the session's cookies.
  EXPECT_EQ(handle->cookie_header(), "JSESSIONID=abc");
}

// The "[order]" lines are written once each request is out; a platform that
// cannot be reached gets none of them, and still every line is in the log,
// whole and in order, when the call returns.
TEST(HandleOrderLines, AllReachTheLogInOrderWhenNoRequestGetsOut) {
  // This test does not use the fixture, so it sets the environment itself. A proxy taken from the
  // environment would change who is connected to, and with it the error text expected below.
  ScopedEnv env(quorell::testing::no_proxy_env());
  std::string base;
  {
    // The server exists just to obtain an address. When the block ends it is destroyed, and a
    // connection to the saved base then finds no listener of this test.
    LoopbackHttpServer closed([](const RecordedRequest&) { return CannedResponse{}; });
    base = closed.base();
  }
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  DxTradeHandle handle(base, "tok", "trk-1", std::nullopt, *agent, CookieJar{}, "ACC1");
  OrderRequest r;
  r.symbol = "AAPL";
  r.side = trading::Side::Buy;
  r.quantity = 3;
  r.order_type = trading::OrderType::Limit;
  r.limit_price = 10.0;
  r.time_in_force = trading::TimeInForce::Day;
  ::testing::internal::CaptureStderr();
  auto result = handle.place_order(r);
  std::string diag = ::testing::internal::GetCapturedStderr();
  // Both requests fail to connect. The pre-check's failure is logged and passed over, while the
  // order's failure becomes the result of the call.
  ASSERT_FALSE(result.has_value());
  // The pattern ends with the order's POST line: the second connection failure is returned in the
  // result and not logged. The part [^\n]* keeps the pre-check's failure text to a single line.
  EXPECT_THAT(diag,
              MatchesRegex("\\[order\\] payload: \\{\"accountId\":\"ACC1\".*\\}\n"
                           "\\[order\\] POST " + base +
                           "/api/prospectiveMetrics/orders/single \\(pre-check\\)\n"
                           "\\[order\\] pre-check failed \\(continuing\\): Failed to connect[^\n]*\n"
                           "\\[order\\] POST " + base + "/api/orders/single \\(order\\)\n"));
}

TEST_F(HandleTest, AFailedPreCheckIsReportedAndTheOrderStillGoesOut) {
  answer("/api/prospectiveMetrics/orders/single", {500, {}, "no metrics"});
  answer("/api/orders/single", {200, {}, "{\"orderId\":5}"});
  // No account, an empty tracking id and no route. The three show up differently in the body:
  // accountId is sent as "", the requestId ends in its dash, and the route member is left out
  // altogether.
  auto handle = make_handle(std::nullopt, "", std::nullopt);
  OrderRequest r;
  r.symbol = "MSFT";
  r.side = trading::Side::Buy;
  // A zero quantity is passed on instead of being refused, and is written as 0.0, whereas the sell
  // of 10 in the earlier test is written as -10 without a fraction.
  r.quantity = 0;
  r.order_type = trading::OrderType::Market;
  // A limit price on a market order is dropped: the pattern below has no limitPrice member between
  // legs and orderSide.
  r.limit_price = 5.0;
  r.time_in_force = trading::TimeInForce::Gtc;
  ::testing::internal::CaptureStderr();
  auto result = handle->place_order(r);
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "{\"orderId\":5}");
  // Index 0 is the pre-check and index 1 the order. If the failed pre-check had stopped the call,
  // at(1) would throw and fail the test.
  auto body = requests().at(1).body;
  EXPECT_THAT(
      body,
      MatchesRegex(
          R"(\{"accountId":"","directExchange":false,"legs":\[\{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"MSFT"\}\],"orderSide":"BUY","orderType":"MARKET","quantity":0\.0,"requestId":"gwt-uid-[1-9][0-9]{3}-","timeInForce":"GTC"\})"));
  // The text ends with the start of the next line, which proves that the order's POST follows
  // directly after the reported failure.
  EXPECT_THAT(diag, HasSubstr("[order] pre-check failed (continuing): HTTP 500 from " + base() +
                              "/api/prospectiveMetrics/orders/single: no metrics\n[order] POST "));
}

TEST_F(HandleTest, LongPreCheckAnswersArePrintedCutTo500Characters) {
  // With 600 characters the answer is 100 over the limit, so the printed text must be shorter than
  // what the platform sent.
  answer("/api/prospectiveMetrics/orders/single", {200, {}, std::string(600, 'm')});
  auto handle = make_handle();
  OrderRequest r;
  r.symbol = "A";
  r.side = trading::Side::Buy;
  r.quantity = 1;
  r.order_type = trading::OrderType::Market;
  r.time_in_force = trading::TimeInForce::Day;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle->place_order(r).has_value());
  std::string diag = ::testing::internal::GetCapturedStderr();
  // The newline right behind the 500th 'm' is the point of the check: it shows that the text is
  // cut there and that no mark such as "..." is appended.
  EXPECT_THAT(diag, HasSubstr("[order] pre-check response: " + std::string(500, 'm') + "\n"));
}

TEST_F(HandleTest, OperationsThatReturnTheAnswerConvertErrorStatuses) {
  // One operation and the path on which the platform refuses it. The calls share the return type
  // Result<std::string>, which lets one loop check their errors.
  struct Case {
    const char* name;
    std::string path;
    std::function<Result<std::string>(DxTradeHandle&)> call;
  };
  // For the order, the refusal is placed on the order's path and not on the pre-check's, which
  // keeps the default 200 "{}". The error must therefore come from the second request.
  const Case cases[] = {
      {"order", "/api/orders/single",
       [](DxTradeHandle& h) {
         OrderRequest r;
         r.symbol = "A";
         r.side = trading::Side::Buy;
         r.quantity = 1;
         r.order_type = trading::OrderType::Market;
         r.time_in_force = trading::TimeInForce::Day;
         return h.place_order(r);
       }},
      {"cancel", "/api/orders/cancel", [](DxTradeHandle& h) { return h.cancel_order("A", "1"); }},
      {"close", "/api/positions/close",
       [](DxTradeHandle& h) { return h.close_position("P", "S"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed so that requests().back() below belongs to this case and not to an earlier one.
    server_.clear_requests();
    answer(c.path, {422, {}, "{\"error\":\"rejected\"}"});
    auto handle = make_handle();
    ::testing::internal::CaptureStderr();
    auto result = c.call(*handle);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    // For the order this is the second of two requests, for cancel and close the single one.
    auto last = requests().back();
    // The target includes the query, so for cancel the expected text names
    // ".../api/orders/cancel?accountId=A&orderChainId=1". The platform's body is appended
    // unchanged after the colon.
    EXPECT_EQ(result.error(),
              Error::http("HTTP 422 from " + base() + last.target + ": {\"error\":\"rejected\"}"));
  }
}

TEST_F(HandleTest, CancelSendsADeleteWithTheChainIdAndNoBody) {
  answer("/api/orders/cancel", {200, {}, "cancelled"});
  auto handle = make_handle();
  // The account comes from the argument, not from the handle, which was made with "ACC1". The
  // space and the slash check the escaping: they become %20 and %2F in the target.
  auto result = handle->cancel_order("ACC 9", "chain/1");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "cancelled");
  auto r = requests().at(0);
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/api/orders/cancel?accountId=ACC%209&orderChainId=chain%2F1");
  // A null pointer from header() means that the header was not sent. The DELETE declares no
  // length, yet it keeps the JSON Content-Type of the common header set.
  EXPECT_EQ(r.header("Content-Length"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=UTF-8");
}

TEST_F(HandleTest, ClosePositionPostsTheCloseRequest) {
  answer("/api/positions/close", {200, {}, "{\"orderId\":9}"});
  struct Case {
    std::optional<std::string> account;
    // The expected beginning of the body as a regular expression, which is why its braces are
    // escaped; the common tail with the requestId is appended at the check.
    std::string key;
  };
  // Without an account the positionKey has no accountId member at all. That differs from an order,
  // where a missing account is written as an empty string.
  const Case cases[] = {
      {"ACC1", R"(\{"positionKey":\{"accountId":"ACC1","positionCode":"POS-1","symbol":"TSLA"\},)"},
      {std::nullopt, R"(\{"positionKey":\{"positionCode":"POS-1","symbol":"TSLA"\},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("none"));
    server_.clear_requests();
    auto handle = make_handle(c.account);
    auto result = handle->close_position("POS-1", "TSLA");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "{\"orderId\":9}");
    auto r = requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/positions/close");
    // The handle's tracking id "trk-1" plays no part in this requestId. After the four-digit
    // number comes a random UUID in lower case: the 4 opening the third group is its version, and
    // 8, 9, a or b opening the fourth its variant.
    EXPECT_THAT(
        r.body,
        MatchesRegex(
            c.key +
            R"("requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})"));
  }
}

TEST_F(HandleTest, SearchSymbolReadsTheSuggestions) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SymbolSuggest> expected;
  };
  // The first case covers the conversions: a numeric id 1234 turns into the string "1234", an
  // unknown member "x" is ignored, and absent members become nullopt. A null or missing list
  // counts as no suggestions rather than an error, and null members read like absent ones.
  const Case cases[] = {
      {"full",
       R"({"suggests":[{"id":1234,"name":"AAPL","description":"Apple","type":"STOCK","x":1},{"id":"X9","name":"AA"}]})",
       {{"1234", "AAPL", "Apple", "STOCK"}, {"X9", "AA", std::nullopt, std::nullopt}}},
      {"null list", R"({"suggests":null})", {}},
      {"missing list", R"({"other":[1]})", {}},
      {"null members",
       R"({"suggests":[{"id":null,"name":null}]})",
       {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
  };
  auto handle = make_handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/api/suggest", {200, {}, c.body});
    auto result = handle->search_symbol("BRK B");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Has to be an ASSERT, since the loop below indexes the result by the expected size.
    ASSERT_EQ(result->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*result)[i].id, c.expected[i].id);
      EXPECT_EQ((*result)[i].symbol, c.expected[i].symbol);
      EXPECT_EQ((*result)[i].description, c.expected[i].description);
      EXPECT_EQ((*result)[i].instrument_type, c.expected[i].instrument_type);
    }
  }
  // The cases differ in the answer and not in the question, so looking at the last request is
  // enough. The space in "BRK B" must arrive as %20, not as a plus sign.
  auto r = requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/suggest?text=BRK%20B");
}

TEST_F(HandleTest, SearchSymbolRejectsAnswersItCannotRead) {
  // When a member has the wrong type, the message ends with its name, as in "at `suggests`". When
  // the whole answer or a list element has the wrong shape, it names the expected struct instead.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "Failed to read JSON: "},
      {R"({"suggests":{}})",
       "Failed to read JSON: invalid type: map, expected a sequence at `suggests`"},
      {R"({"suggests":[{"name":5}]})",
       "Failed to read JSON: invalid type: number, expected a string at `name`"},
      {R"([1])", "Failed to read JSON: invalid type: sequence, expected struct SuggestResponse"},
      {R"({"suggests":[7]})",
       "Failed to read JSON: invalid type: number, expected struct DxTradeSuggest"},
  };
  auto handle = make_handle();
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    answer("/api/suggest", {200, {}, body});
    auto result = handle->search_symbol("A");
    ASSERT_FALSE(result.has_value());
    // An answer that arrived but cannot be read is an Io error. Refusals by status, as in the 404
    // below, are http errors, so a caller can tell the two apart by kind.
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // For text that is no JSON at all the rest of the message describes the syntax error, so the
    // test fixes the prefix alone.
    if (body == "not json") {
      EXPECT_THAT(result.error().text(), ::testing::StartsWith(text));
    } else {
      EXPECT_EQ(result.error().text(), text);
    }
  }
  // "gone" is not JSON either, yet the error is about the status: the status is checked before the
  // body is read.
  answer("/api/suggest", {404, {}, "gone"});
  EXPECT_EQ(handle->search_symbol("A").error(),
            Error::http("HTTP 404 from " + base() + "/api/suggest?text=A: gone"));
}

TEST_F(HandleTest, SearchSymbolRejectsARepeatedMember) {
  // Both values are valid strings, so the repetition alone is the reason for the refusal. Neither
  // the first nor the last value silently wins.
  answer("/api/suggest", {200, {}, R"({"suggests":[{"name":"A","name":"B"}]})"});
  auto handle = make_handle();
  auto result = handle->search_symbol("A");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_THAT(result.error().text(), HasSubstr("duplicate field `name`"));
}

TEST_F(HandleTest, InstrumentInfoAsksWithTheFixedQuery) {
  answer("/api/instruments/info", {200, {}, R"({"symbol":"AAPL","id":265598})"});
  auto handle = make_handle();
  // The question and the answer name different symbols on purpose; the check on result->symbol
  // then proves that it is read from the answer.
  auto result = handle->get_instrument_info("BRK.B");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->symbol, "AAPL");
  auto r = requests().at(0);
  EXPECT_EQ(r.method, "GET");
  // The caller supplies the symbol alone; the offset and the dividend flag are constants of the
  // request. The dot in BRK.B needs no escaping.
  EXPECT_EQ(r.target,
            "/api/instruments/info?symbol=BRK.B&timezoneOffset=-300&withExDividends=true");

  // A page sent with status 200 passes the status check and must then fail at the reading of the
  // JSON.
  answer("/api/instruments/info", {200, {}, "<html>"});
  auto bad = handle->get_instrument_info("X");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("Failed to read JSON: "));
}

TEST_F(HandleTest, ARefusedSwitchFailsAndChangesNothingButTheCookies) {
  // The refusal carries a cookie as well. The test separates the two effects: the cookie is kept,
  // the account is not.
  answer("/api/accounts/switch", {403, {{"Set-Cookie", "acct=ACC2"}}, "denied"});
  auto handle = make_handle();
  ::testing::internal::CaptureStderr();
  auto switched = handle->switch_account("ACC2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] switch_account got 403 for account ACC2: denied\n");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), Error::http("switch to ACC2 refused: HTTP 403 from " + base() +
                                          "/api/accounts/switch?accountId=ACC2: denied"));
  EXPECT_EQ(handle->account_id(), "ACC1");
  // Serves as a probe: its query shows which account the handle now uses, and its Cookie header
  // shows what the jar holds.
  ASSERT_TRUE(handle->request_short_locate("GME", 100).has_value());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/accounts/switch?accountId=ACC2");
  // The switch request goes out without the tracking id header, although this handle has the id
  // "trk-1".
  EXPECT_EQ(reqs[0].header("X-Atmosphere-tracking-id"), nullptr);
  EXPECT_EQ(*reqs[1].header("Cookie"), "JSESSIONID=abc; acct=ACC2");
  EXPECT_EQ(reqs[1].target, "/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=100");
}

// An order's headers are made ahead and kept; a switch that changes the
// cookies makes them anew, so the next order carries the switch's cookie.
TEST_F(HandleTest, AnOrderAfterASwitchCarriesTheNewCookies) {
  answer("/api/accounts/switch", {200, {{"Set-Cookie", "acct=ACC2"}}, "{}"});
  auto handle = make_handle();
  OrderRequest r;
  r.symbol = "AAPL";
  r.side = trading::Side::Buy;
  r.quantity = 1;
  r.order_type = trading::OrderType::Market;
  r.time_in_force = trading::TimeInForce::Day;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle->place_order(r).has_value());
  ASSERT_TRUE(handle->switch_account("ACC2").has_value());
  ASSERT_TRUE(handle->place_order(r).has_value());
  ASSERT_TRUE(handle->close_position("P1", "AAPL").has_value());
  (void)::testing::internal::GetCapturedStderr();
  auto reqs = requests();
  // The count is 2 + 1 + 2 + 1: the first order with its pre-check, the switch, the second order
  // with its pre-check, and the close. Those are the indexes used below.
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i : {0u, 1u}) EXPECT_EQ(*reqs[i].header("Cookie"), "JSESSIONID=abc");
  EXPECT_EQ(reqs[2].target, "/api/accounts/switch?accountId=ACC2");
  // Index 3 matters as much as 4: the pre-check must get the fresh headers too. Index 5 shows that
  // the close uses the new cookies as well.
  for (size_t i : {3u, 4u, 5u}) {
    SCOPED_TRACE(reqs[i].target);
    EXPECT_EQ(*reqs[i].header("Cookie"), "JSESSIONID=abc; acct=ACC2");
  }
}

TEST_F(HandleTest, AnAcceptedSwitchWithoutAPushChannelMovesTheAccount) {
  answer("/api/accounts/switch", {200, {{"Set-Cookie", "acct=ACC2"}}, "{}"});
  auto handle = make_handle();
  // The cookie is the same as in the refused switch; here the 200 makes the account move too, so
  // the next request asks for accountId=ACC2.
  ASSERT_TRUE(handle->switch_account("ACC2").has_value());
  EXPECT_EQ(handle->account_id(), "ACC2");
  ASSERT_TRUE(handle->request_short_locate("GME", 100).has_value());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(*reqs[1].header("Cookie"), "JSESSIONID=abc; acct=ACC2");
  EXPECT_EQ(reqs[1].target, "/api/shortlocate/issue?accountId=ACC2&symbol=GME&quantity=100");
}

TEST(HandleSwitch, AFailureAtTheNetworkLeavesTheAccountUnchanged) {
  ScopedEnv env(quorell::testing::no_proxy_env());
  std::string base;
  {
    LoopbackHttpServer gone([](const RecordedRequest&) { return CannedResponse{}; });
    base = gone.base();
  }
  auto agent = HttpClient::create();
  ASSERT_TRUE(agent.has_value());
  // The handle starts with an empty jar and an account, so an unchanged "ACC1" afterwards is the
  // whole effect to check.
  DxTradeHandle handle(base, "tok", "", std::nullopt, *agent, CookieJar{}, "ACC1");
  auto result = handle.switch_account("ACC2");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Http);
  // The network error is passed on as it is, without the "switch to ACC2 refused" prefix that an
  // answered refusal gets.
  EXPECT_THAT(result.error().text(), MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 .*"));
  EXPECT_EQ(handle.account_id(), "ACC1");
}

TEST_F(HandleTest, SubscribeQuotesSendsBothRequestsAndAlwaysSucceeds) {
  // Both paths fail, with different statuses, so the success below cannot come from either answer:
  // the call does not pass these errors on.
  answer("/api/instruments/subscribeInstrumentSymbols", {500, {}, "x"});
  answer("/api/marketdata", {503, {}, "y"});
  auto handle = make_handle();
  ::testing::internal::CaptureStderr();
  // An empty symbol list is no shortcut; it still sends both requests, with empty arrays.
  EXPECT_TRUE(handle->subscribe_quotes({}).has_value());
  EXPECT_TRUE(handle->subscribe_quotes({"AAPL", "MSFT"}).has_value());
  // Debug lines only: QUORELL_DEBUG is not set for this binary.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Per call the instrument subscription comes first and the market data request second. The
  // second goes out even though the first was answered with 500.
  const std::pair<std::string, std::string> expected[] = {
      {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":[]})"},
      {"/api/marketdata", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"},
      {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","MSFT"]})"},
      {"/api/marketdata", R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "PUT");
    EXPECT_EQ(reqs[i].target, expected[i].first);
    EXPECT_EQ(reqs[i].body, expected[i].second);
  }
}

TEST_F(HandleTest, OrderHistoryPostsTheRangeAndAlwaysSucceeds) {
  answer("/api/orders/historyToOrders", {500, {}, "later"});
  auto handle = make_handle();
  // The range is passed on unchecked: a negative start stays -5, and the end is beyond 32 bits, so
  // a narrower integer on the way would change it.
  EXPECT_TRUE(handle->request_order_history(-5, 1734307200000).has_value());
  auto r = requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/orders/historyToOrders?from=-5&to=1734307200000");
  // The POST has no body, but it must still state a length of zero.
  EXPECT_EQ(*r.header("Content-Length"), "0");
}

TEST_F(HandleTest, ShortLocateRequestsNameTheirIdsAndPrefixTheirErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::function<Result<void>(DxTradeHandle&)> call;
    std::string target;
    std::string prefix;
  };
  // The id has a different parameter name per operation: shortLocateOrderId for accept, locateId
  // for decline. A handle without an account sends an empty accountId= instead of omitting it, and
  // a quantity of -1 is not refused here.
  const Case cases[] = {
      {"issue", "ACC1", [](DxTradeHandle& h) { return h.request_short_locate("BRK.B", 300); },
       "/api/shortlocate/issue?accountId=ACC1&symbol=BRK.B&quantity=300",
       "Short locate issue failed: "},
      {"issue without account", std::nullopt,
       [](DxTradeHandle& h) { return h.request_short_locate("GME", -1); },
       "/api/shortlocate/issue?accountId=&symbol=GME&quantity=-1", "Short locate issue failed: "},
      {"accept", "ACC1", [](DxTradeHandle& h) { return h.accept_short_locate("SL 1"); },
       "/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=SL%201",
       "Short locate accept failed: "},
      {"decline", std::nullopt, [](DxTradeHandle& h) { return h.decline_short_locate("SL-2"); },
       "/api/shortlocate/decline?accountId=&locateId=SL-2", "Short locate decline failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = make_handle(c.account);
    // Answers are stored by path, so the query has to be cut from the expected target before
    // answer() is called with it.
    std::string path = path_of(c.target);

    server_.clear_requests();
    answer(path, {200, {}, "ok"});
    EXPECT_TRUE(c.call(*handle).has_value());
    auto r = requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(*r.header("Content-Length"), "0");

    // The same handle repeats the same call, now refused, so the difference in the outcome comes
    // from the platform's answer alone.
    answer(path, {409, {}, "taken"});
    auto failed = c.call(*handle);
    ASSERT_FALSE(failed.has_value());
    // The operation's prefix is put in front of the general status text, which again contains the
    // full target with its query.
    EXPECT_EQ(failed.error(),
              Error::http(c.prefix + "HTTP 409 from " + base() + c.target + ": taken"));
  }
}

TEST_F(HandleTest, DefaultsOfTheContractStay) {
  auto handle = make_handle();
  EXPECT_EQ(handle->broker_name(), "dxtrade");
  // The result has two layers: the call succeeds, and the optional inside it is empty. That tells
  // "nothing available here" apart from both an error and an empty list.
  auto positions = handle->get_positions();
  ASSERT_TRUE(positions.has_value());
  EXPECT_FALSE(positions->has_value());
  auto orders = handle->get_orders();
  ASSERT_TRUE(orders.has_value());
  EXPECT_FALSE(orders->has_value());
  handle->disconnect();
  // Covers the disconnect together with the two getters before it: none of them contacts the
  // platform.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quorell::dxtrade
