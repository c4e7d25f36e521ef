// What the connector makes of an order's answer, how it watches the push
// channel for orders of unknown fate, the one current account with its
// live-account guard, session-unique request ids and the base URLs a session
// may use. Pure parts: no sockets.
#include <gtest/gtest.h>

#include <set>

#include "dxtrade/answer_check.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/order_payload.hpp"
#include "dxtrade/order_watch.hpp"
#include "dxtrade/session_account.hpp"

namespace quorell::dxtrade {
namespace {

using namespace std::chrono_literals;

// The expected texts repeat this URL whole, and the row for a 400 below spells it out as a
// literal, so the two must change together.
const std::string URL = "https://platform.example/api/orders/single";

// Sets only status, body and headers. Redirect count and final URL keep their defaults, so a test
// about a followed redirect fills them in afterwards.
HttpResponse answer(long status, std::string body, HeaderList headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Folds kind and payload into one string, so one comparison checks both. A Refused fate must carry
// an error, because it is dereferenced here without a test.
std::string fate_text(const OrderFate& f) {
  switch (f.kind) {
    case OrderFate::Kind::Taken:
      return "taken: " + f.text;
    case OrderFate::Kind::Refused:
      return "refused: " + f.error->display();
    case OrderFate::Kind::Unknown:
      return "unknown: " + f.text;
  }
  // Reached only by a kind outside the three enumerators. No row expects "?", so such a value
  // fails the comparison.
  return "?";
}

TEST(OrderFate, EveryKindOfAnswerHasItsFate) {
  struct Case {
    const char* name;
    Result<HttpResponse> response;
    SendReport report;
    std::string expected;
  };
  // The first flag decides what a failed response means: once something was sent the order may
  // exist, so the fate is unknown; otherwise it is a refusal. The second flag is set in one row
  // only, and the fate there is still unknown.
  const SendReport sent{true, false};
  const SendReport not_sent{false, false};
  // A 2xx alone is not enough for "taken": the body must also be a JSON object, so HTML, an empty
  // body and an array all stay unknown. A 400 is a definite refusal, while a 502 leaves the
  // order's fate open. The Location header appears in two spellings because header names ignore
  // case.
  const Case cases[] = {
      {"a JSON object with 200 is taken", answer(200, R"({"orderId":7})"), sent,
       R"(taken: {"orderId":7})"},
      {"201 counts as 2xx", answer(201, R"({"orderId":7})"), sent, R"(taken: {"orderId":7})"},
      {"an HTML page with 200", answer(200, "<!DOCTYPE html><html></html>"), sent,
       "unknown: unexpected answer; order state unknown"},
      {"an empty 200", answer(200, ""), sent, "unknown: unexpected answer; order state unknown"},
      {"a JSON array with 200", answer(200, "[1,2]"), sent,
       "unknown: unexpected answer; order state unknown"},
      {"a 302 to the login page", answer(302, "", {{"Location", "/login"}}), sent,
       "refused: HTTP error: session expired"},
      {"a 302 to the site root", answer(302, "", {{"location", "https://platform.example/"}}),
       sent, "refused: HTTP error: session expired"},
      {"a 302 elsewhere", answer(302, "", {{"Location", "/api/orders/v2/single"}}), sent,
       "unknown: unexpected answer (HTTP 302); order state unknown"},
      {"a 401", answer(401, R"({"errorCode":"UNAUTHORIZED"})"), sent,
       "refused: HTTP error: session expired"},
      {"a 400 is the platform's refusal", answer(400, R"({"description":"Bad price"})"), sent,
       R"(refused: HTTP error: HTTP 400 from https://platform.example/api/orders/single: {"description":"Bad price"})"},
      {"a 502 may hide a taken order", answer(502, "Bad Gateway"), sent,
       "unknown: HTTP 502: Bad Gateway; order state unknown"},
      {"no answer after sending", fail(Error::http("Operation timed out")), sent,
       "unknown: Operation timed out; order state unknown"},
      {"a refused resend", fail(Error::http("closed")), SendReport{true, true},
       "unknown: closed; order state unknown"},
      {"a failure before sending reached nobody", fail(Error::http("Could not connect")),
       not_sent, "refused: HTTP error: Could not connect"},
  };
  // The trace puts the row's name into a failure, and EXPECT lets the remaining rows run after one
  // fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fate_text(judge_order_answer(c.response, c.report, URL)), c.expected);
  }
}

TEST(CheckedAnswer, OnlyTwoHundredsSucceedAndTheLoginPageMeansExpired) {
  // An empty body is fine here, unlike in the order table above, where an empty 200 is unknown:
  // this check does not ask for a JSON object.
  EXPECT_TRUE(checked_answer(answer(204, ""), URL).has_value());
  EXPECT_EQ(checked_answer(answer(401, "x"), URL).error().display(),
            "HTTP error: session expired");
  // The login page is recognised in another letter case and with a file extension, not just as the
  // exact path "/login".
  EXPECT_EQ(checked_answer(answer(303, "", {{"Location", "/Login.html"}}), URL).error().display(),
            "HTTP error: session expired");
  // A client that follows redirects ends up with a 200 that looks like success. Only the redirect
  // and the final URL, here with a query behind the path, give the login page away.
  HttpResponse followed = answer(200, "<html>");
  followed.redirects = 1;
  followed.final_url = "https://platform.example/login?next=%2Fapi";
  EXPECT_EQ(checked_answer(followed, URL).error().display(), "HTTP error: session expired");
  // A 3xx without a Location is no sign of an expired session, so it becomes a plain HTTP error
  // with nothing after the last colon.
  EXPECT_EQ(checked_answer(answer(304, ""), URL).error().display(),
            "HTTP error: HTTP 304 from " + URL + ": ");
  // A long error body is quoted, not copied whole.
  auto long_body = checked_answer(answer(500, std::string(5000, 'E')), URL);
  // Of the 5000 characters 200 remain, followed by a single ellipsis character. text() lacks the
  // "HTTP error: " prefix that display() adds.
  EXPECT_EQ(long_body.error().text(),
            "HTTP 500 from " + URL + ": " + std::string(200, 'E') + "\u2026");
}

// The label is fixed text and does not follow qty or price. Matching has to use the separate
// fields, while notices quote the label.
WatchedOrder buy(const std::string& id, double qty = 1, double price = 189.6) {
  WatchedOrder w;
  w.request_id = id;
  w.label = "Buy AAPL \u00d71 @ 189.60";
  w.account = "ACC1";
  w.symbol = "AAPL";
  w.side = "BUY";
  w.quantity = qty;
  w.limit_price = price;
  w.sent_ms = 1'700'000'000'000;
  return w;
}

// The defaults agree with buy() in account, symbol, side, quantity and price, and the creation
// time is 500 ms after sent_ms. A test therefore changes just the detail it is about.
Order pushed(const std::string& id, std::optional<std::string> client_id, double qty = 1,
             double price = 189.6, std::string status = "WORKING") {
  Order o;
  o.account = "ACC1";
  o.order_id = id;
  o.client_order_id = std::move(client_id);
  o.instrument = "AAPL";
  o.side = "BUY";
  o.quantity = qty;
  o.limit_price = price;
  o.status = std::move(status);
  o.created_time = 1'700'000'000'500;
  return o;
}

// Keeps the order of the events and skips other kinds, so an empty result means no notice, not
// that there were no events.
std::vector<std::string> notices(std::vector<BrokerEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : events) {
    if (auto* n = std::get_if<event::Notice>(&e)) out.push_back(n->text);
  }
  return out;
}

// Returns the notices found in the event list after the watch has processed it. The time is a
// parameter, so tests can pass a deadline without waiting.
std::vector<std::string> observe(OrderWatch& watch, std::vector<Order> orders,
                                 std::chrono::steady_clock::time_point now =
                                     std::chrono::steady_clock::now()) {
  std::vector<BrokerEvent> events;
  // Without orders no Orders event is added at all, so such a call only lets time move on.
  if (!orders.empty()) events.emplace_back(event::Orders{"ACC1", std::move(orders)});
  watch.observe(events, now);
  return notices(events);
}

TEST(OrderWatch, AnEchoedRequestIdResolvesTheUnknownOrder) {
  OrderWatch watch(10s);
  auto ticket = watch.begin(buy("gwt-uid-1234-t"));
  // No value means the push channel has shown nothing for this request yet, so it stays watched
  // and the result comes later as a notice.
  EXPECT_EQ(watch.unknown(ticket), std::nullopt);
  // Another request's order with the same details is not ours.
  EXPECT_TRUE(observe(watch, {pushed("1", "gwt-uid-9999-t")}).empty());
  // The request id decides, not the details: order 1 had the same details under a foreign id. The
  // notice gives the status in lower case.
  EXPECT_EQ(observe(watch, {pushed("2", "gwt-uid-1234-t", 1, 189.6, "FILLED")}),
            std::vector<std::string>{"Buy AAPL \u00d71 @ 189.60: found: filled"});
  EXPECT_EQ(watch.watching(), 0u);
}

TEST(OrderWatch, WithoutAnEchoTheDetailsOfANewOrderResolveIt) {
  OrderWatch watch(10s);
  // An order the channel showed before the request is never taken for it.
  EXPECT_TRUE(observe(watch, {pushed("1", std::nullopt)}).empty());
  // Begun only after order 1 was shown, which is what makes that order a known one for this
  // request.
  auto ticket = watch.begin(buy("gwt-uid-1234-t"));
  watch.unknown(ticket);
  struct Miss {
    const char* name;
    Order order;
  };
  Order other_account = pushed("3", std::nullopt);
  other_account.account = "ACC2";
  Order other_side = pushed("4", std::nullopt);
  other_side.side = "SELL";
  // Its creation time lies about 1157 days before sent_ms, while the default is half a second
  // after it.
  Order older = pushed("5", std::nullopt);
  older.created_time = 1'600'000'000'000;
  const Miss misses[] = {
      {"the known order again", pushed("1", std::nullopt)},
      {"another quantity", pushed("2", std::nullopt, 2)},
      {"another price", pushed("6", std::nullopt, 1, 189.61)},
      {"another account", other_account},
      {"another side", other_side},
      {"created long before sending", older},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(observe(watch, {m.order}).empty());
  }
  // The same watch has been through all six misses, so a match here also shows that none of them
  // used up the request.
  EXPECT_EQ(observe(watch, {pushed("7", std::nullopt)}),
            std::vector<std::string>{"Buy AAPL \u00d71 @ 189.60: found: working"});
}

TEST(OrderWatch, AnOrderShownBeforeTheAnswerFailedIsFoundAtOnce) {
  OrderWatch watch(10s);
  auto ticket = watch.begin(buy("gwt-uid-1234-t"));
  // The match is kept without a notice, because the request's own answer is still open at this
  // point.
  EXPECT_TRUE(observe(watch, {pushed("2", "gwt-uid-1234-t")}).empty());
  // The kept match is returned directly and ends the watch, so the caller can put it into the
  // answer instead of waiting for a notice.
  EXPECT_EQ(watch.unknown(ticket), "Buy AAPL \u00d71 @ 189.60: found: working");
  EXPECT_EQ(watch.watching(), 0u);
}

TEST(OrderWatch, AnOrderNeverShownDidNotReachThePlatform) {
  OrderWatch watch(10s);
  auto ticket = watch.begin(buy("gwt-uid-1234-t"));
  watch.unknown(ticket);
  // Taken after unknown(), so 9 s later is still inside the 10 s limit and 11 s later is past it.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(observe(watch, {}, now + 9s).empty());
  EXPECT_EQ(observe(watch, {}, now + 11s),
            std::vector<std::string>{"Buy AAPL \u00d71 @ 189.60: did not reach the platform"});
  EXPECT_EQ(watch.watching(), 0u);
}

TEST(OrderWatch, SettledOrdersAreNotWatched) {
  OrderWatch watch(10s);
  auto ticket = watch.begin(buy("gwt-uid-1234-t"));
  // Settling drops the request, so neither a matching order nor an hour without one produces a
  // notice afterwards.
  watch.settle(ticket);
  EXPECT_TRUE(observe(watch, {pushed("2", "gwt-uid-1234-t")}).empty());
  EXPECT_TRUE(observe(watch, {}, std::chrono::steady_clock::now() + 1h).empty());
  EXPECT_EQ(watch.watching(), 0u);
}

TEST(OrderWatch, OneOrderAnswersOneRequest) {
  OrderWatch watch(10s);
  auto first = watch.begin(buy("gwt-uid-1111-t"));
  auto second = watch.begin(buy("gwt-uid-2222-t"));
  watch.unknown(first);
  watch.unknown(second);
  // Both requests have the same details and the order carries no id, so it fits either. It may
  // resolve just one; the other stays watched. Which one is left open here.
  EXPECT_EQ(observe(watch, {pushed("8", std::nullopt)}).size(), 1u);
  EXPECT_EQ(watch.watching(), 1u);
}

Account account(const std::string& id, std::optional<bool> paper) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

TEST(SessionAccount, FollowsThePlatformAndGuardsEveryChange) {
  // The third argument marks PAPER as paper money from the start, so orders are allowed before any
  // Accounts event arrives.
  SessionAccount session("PAPER", false, {{"PAPER", true}});
  EXPECT_EQ(session.current(), "PAPER");
  EXPECT_FALSE(session.refusal().has_value());

  // AccountSwitched carries only an id, so the session has to learn from this list that LIVE is a
  // live account.
  std::vector<BrokerEvent> events;
  events.emplace_back(event::Accounts{{account("PAPER", true), account("LIVE", false)},
                                      account("PAPER", true)});
  session.observe(events);
  EXPECT_TRUE(notices(events).empty());
  EXPECT_EQ(session.refusal_for("LIVE")->display(),
            Error::live_account_guard("LIVE", false).display());

  // The platform switches on its own to the live account: orders stop.
  std::vector<BrokerEvent> pushed_switch;
  pushed_switch.emplace_back(event::AccountSwitched{"LIVE"});
  session.observe(pushed_switch);
  // The session follows the platform even to an account it refuses to trade on. Keeping PAPER here
  // would hide where orders would go.
  EXPECT_EQ(session.current(), "LIVE");
  EXPECT_EQ(notices(pushed_switch),
            std::vector<std::string>{"Blocked: the platform switched to LIVE, a live account; "
                                     "orders are refused (enable allow_live to trade live)"});
  EXPECT_EQ(session.refusal(), Error::live_account_guard("LIVE", false));

  // The refusal depends on the current account and does not stick: returning to PAPER lifts it
  // without any other step.
  std::vector<BrokerEvent> back;
  back.emplace_back(event::AccountSwitched{"PAPER"});
  session.observe(back);
  EXPECT_FALSE(session.refusal().has_value());
}

TEST(SessionAccount, LiveTradingAllowedRefusesNothing) {
  SessionAccount session(std::nullopt, true);
  EXPECT_FALSE(session.refusal().has_value());
  EXPECT_FALSE(session.refusal_for("ANY").has_value());
  SessionAccount guarded(std::nullopt, false);
  // With no account known and live trading off, orders are refused: an unknown account is not
  // assumed to be paper money.
  EXPECT_EQ(guarded.refusal(), Error::live_account_guard("unknown", std::nullopt));
}

TEST(RequestNumbers, NeverRepeatWithinASession) {
  RequestNumbers numbers;
  std::set<int> seen;
  // 1000 to 9999 holds exactly 9000 numbers, so 9000 draws without a repeat use up the whole
  // range.
  for (int i = 0; i < 9000; ++i) {
    const int n = numbers.next();
    ASSERT_GE(n, 1000);
    ASSERT_LE(n, 9999);
    ASSERT_TRUE(seen.insert(n).second) << "repeated " << n << " after " << i;
  }
  // Every four-digit number is used: the session goes on beyond them.
  EXPECT_EQ(numbers.next(), 10000);
  // Past the four-digit range the numbers simply count up, so they stay unique but grow to five
  // digits.
  EXPECT_EQ(numbers.next(), 10001);
  EXPECT_EQ(request_id_text(1234, "abc"), "gwt-uid-1234-abc");
}

TEST(BaseUrl, HttpsOrLoopbackOnly) {
  // The scheme may be in any letter case. Plain http is accepted for localhost, for IPv6 loopback
  // and for 127.x.x.x addresses beyond the usual one.
  for (const char* ok : {"https://platform.example", "HTTPS://p.example:8443/x",
                         "http://127.0.0.1:8080", "http://localhost:9", "http://[::1]:80",
                         "http://127.1.2.3"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_base_url(ok).has_value());
  }
  // Two of these hosts merely begin with a loopback name, so comparing prefixes is not enough; the
  // whole host must match. A user part before the host does not help either.
  for (const char* bad : {"http://platform.example", "http://127.0.0.1.evil.example",
                          "http://localhost.evil.example", "ftp://127.0.0.1", "platform.example",
                          "http://user@10.0.0.1"}) {
    SCOPED_TRACE(bad);
    auto checked = check_base_url(bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(),
              std::string("config error: base_url must start with https:// (plain http only to "
                          "this machine): ") +
                  bad);
  }
}

}  // namespace
}  // namespace quorell::dxtrade
