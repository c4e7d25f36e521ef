// The simulated platform's push channel over a real WebSocket: the upgrade
// checks, the Atmosphere framing, the initial burst, updates that follow the
// market, user-settings saves, account switches, short locates, and the
// control API's raw pushes and drops.
#include <gtest/gtest.h>

#include <regex>

#include "sim_fixture.hpp"
#include "ws_test_client.hpp"

namespace quorell::testing {
namespace {

using nlohmann::json;

// TrackMessageSize=true asks Atmosphere for the length prefix that unframe() checks. "=websocket"
// occurs once in the text, which lets the upgrade test swap the transport with a plain replace.
const std::string CONNECTOR_TARGET =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

// UTF-16 code units of a UTF-8 text, walking whole code points.
size_t utf16_units(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the code point takes. Only four-byte code points lie
    // beyond U+FFFF and need a surrogate pair, hence two units. The euro sign, lead byte 0xE2, is
    // three bytes but one unit.
    const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += bytes == 4 ? 2 : 1;
    i += bytes;
  }
  return units;
}

// Splits "N|message", checks N against the message's UTF-16 length.
json unframe(const std::string& frame) {
  // The split is at the first bar, so a message may contain bars of its own. Without any bar, npos
  // + 1 wraps to 0 and the whole frame is taken as the message.
  const size_t bar = frame.find('|');
  EXPECT_NE(bar, std::string::npos) << frame;
  const std::string message = frame.substr(bar + 1);
  EXPECT_EQ(frame.substr(0, bar), std::to_string(utf16_units(message))) << frame;
  // Parsing is told not to throw: text that is not JSON gives a discarded value, which is_type()
  // then treats as no match.
  return json::parse(message, nullptr, false);
}

bool is_type(const std::string& frame, const std::string& type) {
  const json j = unframe(frame);
  // value() throws on anything but an object, so the is_object() test has to come first.
  return j.is_object() && j.value("type", "") == type;
}

// Tests log in first, because open_channel() sends the session cookie, and then usually drain the
// burst with read_burst(). After that, next_of_type() sees just the messages caused by the test's
// own actions.
class DxPush : public SimFixture {
 protected:
  WsTestClient open_channel() {
    auto ws = WsTestClient::connect(port(), CONNECTOR_TARGET,
                                    {{"Cookie", cookie}, {"Origin", sim->base_url()}});
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().text());
    return std::move(*ws);
  }

  // Reads frames until the initial burst's last message (ORDERS) has come.
  std::vector<std::string> read_burst(WsTestClient& ws) {
    std::vector<std::string> frames;
    for (;;) {
      auto frame = ws.read_text();
      EXPECT_TRUE(frame.has_value());
      // A failed read ends the loop with the frames gathered so far, rather than waiting for an
      // ORDERS message that will not come.
      if (!frame) return frames;
      frames.push_back(*frame);
      // The first frame holds the tracking id and is not JSON, so it is collected without being
      // looked at.
      if (frames.size() > 1 && is_type(*frame, "ORDERS")) return frames;
    }
  }

  json next_of_type(WsTestClient& ws, const std::string& type) {
    // Frames of other types are read and dropped on the way, so messages must be asked for in the
    // order they are sent. Each dropped frame still has its length prefix checked, since is_type()
    // unframes it.
    auto frame = ws.read_until([&](const std::string& f) { return is_type(f, type); });
    EXPECT_TRUE(frame.has_value()) << type;
    return frame ? unframe(*frame) : json();
  }
};

TEST_F(DxPush, UpgradeNeedsTheSessionCookieAndTheAtmosphereQuery) {
  login();
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;
    std::string status;
  };
  // The first two cases have a correct target and fail on the session; the other three have a good
  // cookie and fail on the target. An empty cookie means that no Cookie header is sent at all.
  const Case cases[] = {
      {"no cookie", CONNECTOR_TARGET, "", "HTTP/1.1 401 Unauthorized"},
      {"stale cookie", CONNECTOR_TARGET, "JSESSIONID=feed", "HTTP/1.1 401 Unauthorized"},
      {"no transport", "/client/connector?X-Atmosphere-tracking-id=0", cookie,
       "HTTP/1.1 400 Bad Request"},
      {"long-polling",
       std::regex_replace(CONNECTOR_TARGET, std::regex("=websocket"), "=long-polling"), cookie,
       "HTTP/1.1 400 Bad Request"},
      {"other path", "/client/other", cookie, "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    auto ws = WsTestClient::connect(port(), c.target, headers);
    ASSERT_FALSE(ws.has_value());
    // For a refused upgrade the client reports the HTTP status line as its error text.
    EXPECT_EQ(ws.error().text(), c.status);
  }
  // A refused upgrade must not be counted as an open channel.
  EXPECT_EQ(state()["pushConnections"], 0);
}

TEST_F(DxPush, BurstStartsWithTheTrackingIdThenAccountsAndIsFramedByUtf16Length) {
  login();
  WsTestClient ws = open_channel();
  const std::vector<std::string> frames = read_burst(ws);
  ASSERT_GE(frames.size(), 3u);
  // The first frame is the length, a version 4 UUID, 60000 and X, each followed by a bar. The
  // pattern fixes the UUID's version digit and its variant digit.
  const std::regex tracking(
      "^([0-9]+)\\|([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\|60000\\|"
      "X\\|$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(frames[0], m, tracking)) << frames[0];
  // The length covers everything after the first bar: 36 for the UUID, 5 for 60000, 1 for X and 3
  // bars make 45. The text is plain ASCII, so bytes and UTF-16 units agree.
  EXPECT_EQ(std::stoul(m[1].str()), frames[0].size() - m[1].length() - 1);
  std::vector<std::string> types;
  for (size_t i = 1; i < frames.size(); ++i) types.push_back(unframe(frames[i])["type"]);
  // The whole order is compared, since read_burst() relies on ORDERS being last and the checks
  // below pick frames by position.
  const std::vector<std::string> want{"ACCOUNTS",        "ACCOUNT_METRICS",
                                      "ACCOUNT_METRICS", "CMEG_DEFAULT_BROKERAGE_ROUTING",
                                      "USER_SETTINGS",   "SHORT_LOCATE_DESTINATIONS",
                                      "INSTRUMENTS",     "POSITIONS",
                                      "ORDERS"};
  EXPECT_EQ(types, want);
  const json accounts = unframe(frames[1]);
  // The account list belongs to no single account, so its accountId is null.
  EXPECT_TRUE(accounts["accountId"].is_null());
  EXPECT_EQ(accounts["body"]["currentAccount"]["id"], "SIM-PAPER-1");
  EXPECT_EQ(accounts["body"]["currentAccount"]["paperMoney"], true);
  ASSERT_EQ(accounts["body"]["availableAccounts"].size(), 2u);
  EXPECT_EQ(accounts["body"]["availableAccounts"][1]["id"], "SIM-LIVE-1");
  EXPECT_EQ(accounts["body"]["availableAccounts"][1]["paperMoney"], false);
  const json routes = unframe(frames[4]);
  EXPECT_EQ(routes["body"],
            json::parse(R"({"defaultRoutes":{"SIM-PAPER-1":{"OPTION":"SMART","STOCK":"NSDQ"}}})"));
  // A frame's length prefix counts UTF-16 units, not bytes.
  ASSERT_TRUE(sim->push("7|{\"x\":\"\xE2\x82\xAC\"}"));
  // The pushed text arrives byte for byte: the channel adds no prefix of its own and leaves the
  // three bytes of the euro sign as they are.
  auto raw = ws.read_text();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "7|{\"x\":\"\xE2\x82\xAC\"}");
}

TEST_F(DxPush, OrdersPositionsAndMetricsFollowAFill) {
  login();
  WsTestClient ws = open_channel();
  read_burst(ws);
  ASSERT_TRUE(sim->set_quote("TSLA", 250.00, 250.04, 250.02));
  const HttpReply placed =
      api("POST", "/api/orders/single", order_body("BUY", 10, "MARKET", {}, "TSLA"));
  ASSERT_EQ(placed.status, 200) << placed.body;
  // Even a market order that fills at once is pushed twice, first as WORKING with version 1 and
  // then as COMPLETED with version 2. Reading them in this order proves that the first one is
  // sent.
  const json working = next_of_type(ws, "ORDERS");
  EXPECT_EQ(working["accountId"], "SIM-PAPER-1");
  ASSERT_EQ(working["body"].size(), 1u);
  EXPECT_EQ(working["body"][0]["status"], "WORKING");
  EXPECT_EQ(working["body"][0]["version"], 1);
  const json filled = next_of_type(ws, "ORDERS");
  EXPECT_EQ(filled["body"][0]["status"], "COMPLETED");
  EXPECT_EQ(filled["body"][0]["version"], 2);
  EXPECT_EQ(filled["body"][0]["averagePrice"], 250.04);
  EXPECT_EQ(filled["body"][0]["finalStatus"], true);
  const json positions = next_of_type(ws, "POSITIONS");
  ASSERT_EQ(positions["body"].size(), 1u);
  EXPECT_EQ(positions["body"][0]["symbol"], "TSLA");
  EXPECT_EQ(positions["body"][0]["quantity"], 10.0);
  EXPECT_EQ(positions["body"][0]["positionKey"]["instrumentId"], 76792991);
  const json metrics = next_of_type(ws, "ACCOUNT_METRICS");
  EXPECT_EQ(metrics["accountId"], "SIM-PAPER-1");
  // Ten shares at the ask of 250.04 cost 2500.40, which leaves 97499.60 in cash.
  EXPECT_EQ(metrics["body"]["allMetrics"]["cashWithoutLoan"], 100000.0 - 2500.4);
  // The position is valued at 250.02 and was bought at 250.04, so ten shares show a loss of 0.20.
  // Valued at the bid of 250.00, the loss would be 0.40.
  EXPECT_EQ(metrics["body"]["allMetrics"]["openPl"], -0.2);
}

TEST_F(DxPush, SavedSettingsAreKeptAndPushedBack) {
  login();
  WsTestClient ws = open_channel();
  read_burst(ws);
  const std::string save =
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_SIM-PAPER-1 STOCK":"NSDQ"}},"type":"SAVE_USER_SETTINGS"})";
  ASSERT_TRUE(ws.send_text(save));
  // Waiting for the pushed settings also makes sure that the save has been handled before the
  // queries below.
  const json settings = next_of_type(ws, "USER_SETTINGS");
  EXPECT_EQ(settings["body"]["settings"]["DEFAULT_ORDER_ROUTE_SIM-PAPER-1 STOCK"], "NSDQ");
  auto received = sim->push_received();
  ASSERT_TRUE(received.has_value());
  // The simulator keeps what the client sent as raw text, so the array holds the save as one
  // string and not as a parsed object.
  EXPECT_EQ(*received, json::array({save}));
  // The HTTP endpoint reads the same settings that the push channel writes.
  EXPECT_EQ(json::parse(api("GET", "/api/userSettings")
                            .body)["settings"]["DEFAULT_ORDER_ROUTE_SIM-PAPER-1 STOCK"],
            "NSDQ");
  // A malformed save is recorded but changes nothing.
  ASSERT_TRUE(ws.send_text(R"({"body":{"settings":{"X":1}},"type":"SAVE_USER_SETTINGS"})"));
  ASSERT_TRUE(sim->push("1|X"));  // a marker: the save was handled before it
  auto marker = ws.read_until([](const std::string& f) { return f == "1|X"; });
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(sim->push_received().value_or(json()).size(), 2u);
  EXPECT_FALSE(json::parse(api("GET", "/api/userSettings").body)["settings"].contains("X"));
}

TEST_F(DxPush, AccountSwitchIsPushedAndANewChannelStartsOnTheNewAccount) {
  login();
  WsTestClient ws = open_channel();
  read_burst(ws);
  // U7654321 is not among the accounts this login is offered, so the switch is refused and the
  // channel stays on the paper account.
  const HttpReply refused = api("POST", "/api/accounts/switch?accountId=U7654321");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"description":"Unknown account U7654321","errorCode":"INVALID_ACCOUNT"})");
  const HttpReply switched = api("POST", "/api/accounts/switch?accountId=SIM-LIVE-1");
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.header("Set-Cookie"), "DXT-ACCOUNT=SIM-LIVE-1; Path=/");
  const json event = next_of_type(ws, "ACCOUNT_SWITCHED");
  EXPECT_EQ(event["body"], json({{"accountId", "SIM-LIVE-1"}}));
  // The open channel is sent the orders of the new account after the switch event, without having
  // to reconnect.
  EXPECT_EQ(next_of_type(ws, "ORDERS")["accountId"], "SIM-LIVE-1");
  WsTestClient second = open_channel();
  const std::vector<std::string> burst = read_burst(second);
  ASSERT_GE(burst.size(), 2u);
  // Frame 0 is the tracking id, so the account list is frame 1. It and the closing ORDERS message
  // must both name the new account.
  EXPECT_EQ(unframe(burst[1])["body"]["currentAccount"]["id"], "SIM-LIVE-1");
  EXPECT_EQ(unframe(burst.back())["accountId"], "SIM-LIVE-1");
}

TEST_F(DxPush, QuotesFlowForSubscribedSymbolsOnly) {
  login();
  WsTestClient ws = open_channel();
  read_burst(ws);
  const HttpReply sub =
      api("PUT", "/api/marketdata", R"({"symbolsToAdd":["MSFT","NOPE"],"symbolsToRemove":[]})");
  EXPECT_EQ(sub.status, 200);
  // The first quote comes from subscribing alone, as no price has moved yet. Its single entry
  // shows that the unknown NOPE was skipped without failing the request.
  const json first = next_of_type(ws, "QUOTE");
  ASSERT_EQ(first["body"].size(), 1u);
  EXPECT_EQ(first["body"][0]["symbol"], "MSFT");
  // If this change were pushed, it would be the next QUOTE on the channel and the symbol check
  // below would see AAPL instead of MSFT.
  ASSERT_TRUE(sim->set_quote("AAPL", 1.0, 1.02, 1.01));  // not subscribed
  ASSERT_TRUE(sim->set_quote("MSFT", 400.0, 400.05, 400.02));
  const json update = next_of_type(ws, "QUOTE");
  EXPECT_EQ(update["body"][0]["symbol"], "MSFT");
  EXPECT_EQ(update["body"][0]["bid"], 400.0);
  EXPECT_EQ(update["body"][0]["ask"], 400.05);
  // The mark is the last price set above, 400.02, and not the midpoint of bid and ask, which would
  // be 400.025.
  EXPECT_EQ(update["body"][0]["markPrice"], 400.02);
  const HttpReply instruments =
      api("PUT", "/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["TSLA"]})");
  EXPECT_EQ(instruments.status, 200);
  EXPECT_EQ(next_of_type(ws, "INSTRUMENTS")["body"][0]["symbol"], "TSLA");
}

TEST_F(DxPush, ShortLocateIsPendingThenQuotedThenDeclined) {
  login();
  WsTestClient ws = open_channel();
  read_burst(ws);
  const HttpReply issued =
      api("POST", "/api/shortlocate/issue?accountId=SIM-PAPER-1&symbol=TSLA&quantity=200");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const int64_t id = json::parse(issued.body)["orderId"];
  // Both stages arrive under the same message type, so only their order and the state member tell
  // the inquiry from the offer.
  const json pending = next_of_type(ws, "SHORT_LOCATE_ORDER");
  EXPECT_EQ(pending["body"][0]["state"], "PRICE_INQUIRED");
  EXPECT_EQ(pending["body"][0]["orderId"], id);
  const json quoted = next_of_type(ws, "SHORT_LOCATE_ORDER");
  EXPECT_EQ(quoted["body"][0]["state"], "LOCATE_OFFER_RECEIVED");
  EXPECT_EQ(quoted["body"][0]["offerQuantity"], 200);
  // Accepting wants shortLocateOrderId while declining wants locateId. The refused call leaves the
  // offer open, so it can still be declined below.
  const HttpReply accept_wrong_name =
      api("POST", "/api/shortlocate/accept?accountId=SIM-PAPER-1&locateId=" + std::to_string(id));
  EXPECT_EQ(accept_wrong_name.status, 400);
  EXPECT_EQ(accept_wrong_name.body,
            R"({"description":"shortLocateOrderId is required","errorCode":"BAD_REQUEST"})");
  const HttpReply declined =
      api("POST", "/api/shortlocate/decline?accountId=SIM-PAPER-1&locateId=" + std::to_string(id));
  EXPECT_EQ(declined.status, 200) << declined.body;
  const json update = next_of_type(ws, "SHORT_LOCATE_UPDATE");
  // The update gives the id as text, whereas the order messages and the issue reply give it as a
  // number.
  EXPECT_EQ(update["body"]["id"], std::to_string(id));
  EXPECT_EQ(update["body"]["status"], "DECLINED");
}

TEST_F(DxPush, DropClosesEveryPushSocket) {
  login();
  WsTestClient first = open_channel();
  WsTestClient second = open_channel();
  // Both bursts are read to the end first; otherwise the reads after the drop could return a
  // waiting frame instead of the close.
  read_burst(first);
  read_burst(second);
  // Two channels opened with the same login are counted separately.
  EXPECT_EQ(state()["pushConnections"], 2);
  ASSERT_TRUE(sim->drop());
  for (WsTestClient* ws : {&first, &second}) {
    auto next = ws->read_text();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "closed");
  }
  EXPECT_EQ(state()["pushConnections"], 0);
}

}  // namespace
}  // namespace quorell::testing
