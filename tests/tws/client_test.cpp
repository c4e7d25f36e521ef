// The TWS client against a scripted peer on 127.0.0.1: handshake, request
// routing, end markers, cancel on release, and the close that wakes every
// blocked reader.
#include "tws/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_tws.hpp"

using namespace std::chrono_literals;
using tws_test::FakeTws;

namespace {

// Runs the real client over a loopback socket while the test thread plays the TWS side through
// FakeTws. Calls that block until the peer answers run in std::async, and the test reads each
// request and sends the reply before it collects the result. Replies travel from the socket to
// subscriptions, chosen by request id, order id or message kind, and are taken out with next or
// try_next. Messages are written with a bar after each field, and the numbers of outgoing and
// incoming messages are separate series: 63 is an account row when received and a cancel when
// sent.
class TwsClientTest : public ::testing::Test {
 protected:
  // The port comes from the fixture's own peer. The ten seconds are an upper bound for slow
  // machines, not a delay, since connect returns as soon as the handshake is complete.
  tws::ConnectOptions options(int client_id = 7) {
    tws::ConnectOptions o;
    o.port = server.port();
    o.client_id = client_id;
    o.timeout = 10s;
    return o;
  }

  // Connects while the fake peer plays the handshake.
  std::shared_ptr<tws::Client> connect(int version = 178, int next_id = 1) {
    // Client::connect blocks until the handshake is done, and this thread has to play the other
    // side, so the call needs its own thread. The options are copied into the lambda and do not
    // depend on this frame.
    auto pending =
        std::async(std::launch::async, [o = options()] { return tws::Client::connect(o); });
    start_api = server.handshake(version, "DU111,DU222", next_id);
    auto r = pending.get();
    if (!r) ADD_FAILURE() << r.error().text;
    return r ? *r : nullptr;
  }

  // The next message of a subscription, waiting a bounded time.
  template <typename T>
  T expect_next(tws::Subscription& s) {
    tws::Incoming m;
    EXPECT_EQ(s.next(m, 10s), tws::Poll::Message);
    auto* v = std::get_if<T>(&m);
    if (!v) {
      ADD_FAILURE() << "unexpected message kind " << m.index();
      return T{};
    }
    return *v;
  }

  // Clients are locals of the test bodies and so are destroyed before this peer, which can still
  // observe their close.
  FakeTws server;
  std::optional<std::string> start_api;
};

TEST_F(TwsClientTest, HandshakeNegotiatesAndWaitsForIdAndAccounts) {
  auto pending =
      std::async(std::launch::async, [o = options(2001)] { return tws::Client::connect(o); });
  ASSERT_TRUE(server.accept());
  // The client offers its whole version window and leaves the choice to the server.
  EXPECT_EQ(server.read_hello(), "v157..178");
  // A notice before the hello is passed over: the hello is the two-field message.
  server.send("4|2|-1|2104|early notice||");
  server.send("176|20250425 15:23:54 Greenwich Mean Time|");
  // startApi goes out only after the hello, and carries the client id from the options.
  EXPECT_EQ(server.read_message(), "71|2|2001||");
  // The session needs both the next order id and the account list. Sending only the first one
  // shows that connect does not settle for half.
  server.send("9|1|17|");
  // Still waiting for the accounts: the connect has not returned.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  server.send("15|1|DU111,DU222|");
  auto client = pending.get();
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->server_version(), 176);
  EXPECT_EQ((*client)->connection_time(), "20250425 15:23:54 Greenwich Mean Time");
  EXPECT_EQ((*client)->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
  // The granted id is handed out first and then counted up locally: 17, then 18, with no further
  // request to the server.
  EXPECT_EQ((*client)->next_order_id(), 17);
  EXPECT_EQ((*client)->next_order_id(), 18);
}

TEST_F(TwsClientTest, RefusedHandshakesGiveTheirReason) {
  // play runs on the test thread and takes the peer through one failing handshake. kind and text
  // are what connect must report for it.
  struct Case {
    const char* name;
    std::function<void(FakeTws&)> play;
    tws::ErrorKind kind;
    std::string text;
  };
  // The cases follow the handshake: closed before the hello, a version outside the window, then
  // two ways to fail after startApi. An explicit error from TWS is quoted, while a bare close can
  // only suggest the client id as the cause.
  const Case cases[] = {
      {"closed before the hello",
       [](FakeTws& s) {
         s.accept();
         s.read_hello();
         s.close_client();
       },
       tws::ErrorKind::Closed,
       "failed to fill whole buffer: TWS closed the connection during the handshake"},
      {"version below the window",
       [](FakeTws& s) {
         s.accept();
         s.read_hello();
         s.send("150|20250425 15:23:54 EST|");
       },
       tws::ErrorKind::Version,
       "TWS answered server version 150, outside the supported range 157..178"},
      {"duplicate client id",
       [](FakeTws& s) {
         s.accept();
         s.read_hello();
         s.send("178|20250425 15:23:54 EST|");
         s.read_message();
         s.send(
             "4|2|-1|326|Unable to connect as the client id is already in use. Retry with a "
             "unique client id.||");
         s.close_client();
       },
       tws::ErrorKind::Protocol,
       "TWS refused the connection: error 326: Unable to connect as the client id is already in "
       "use. Retry with a unique client id."},
      {"bare close after startApi",
       [](FakeTws& s) {
         s.accept();
         s.read_hello();
         s.send("178|20250425 15:23:54 EST|");
         s.read_message();
         s.close_client();
       },
       tws::ErrorKind::Closed,
       "failed to fill whole buffer: TWS closed the connection before the session was ready (is "
       "client id 7 already in use?)"},
      {"frame over the limit",
       [](FakeTws& s) {
         s.accept();
         s.read_hello();
         // The length prefix is big-endian, so 01 00 00 00 announces 16777216 bytes, one more than
         // the limit. No body follows: the client must refuse on the prefix alone. The explicit 4
         // keeps the zero bytes in the string.
         s.send_raw(std::string("\x01\0\0\0", 4));
       },
       tws::ErrorKind::Protocol,
       "TWS sent a frame of 16777216 bytes, more than the limit of 16777215"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new peer, because the scripts leave their connection closed or broken.
    FakeTws peer;
    auto o = options();
    o.port = peer.port();
    auto pending = std::async(std::launch::async, [o] { return tws::Client::connect(o); });
    c.play(peer);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    // TWS's own refusal code travels with the error, so a caller can move
    // to another client id on 326 alone.
    EXPECT_EQ(r.error().code, std::string(c.name) == "duplicate client id" ? 326 : 0);
  }
}

TEST_F(TwsClientTest, SilentPeerEndsTheHandshakeAtTheTimeout) {
  auto o = options();
  // The peer accepts and then stays silent, so the TCP connection stands and only the wait for the
  // hello can run out.
  o.timeout = 200ms;
  auto pending = std::async(std::launch::async, [o] { return tws::Client::connect(o); });
  ASSERT_TRUE(server.accept());
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tws::ErrorKind::Timeout);
  EXPECT_EQ(r.error().text, "TWS did not answer the handshake within 200 ms");
}

TEST_F(TwsClientTest, NothingListeningIsConnectionRefused) {
  uint16_t port = 0;
  {
    // Binding a peer and letting it go at the end of the scope yields a port number on which
    // nothing listens any more.
    FakeTws closed;
    port = closed.port();
  }
  auto o = options();
  o.port = port;
  // There is no peer to play here, so the call can run on the test thread.
  auto r = tws::Client::connect(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tws::ErrorKind::Io);
  EXPECT_EQ(r.error().text,
            "Connection refused (os error connecting to 127.0.0.1:" + std::to_string(port) + ")");
}

TEST(ParseAddress, HostAndPort) {
  struct Case {
    std::string address;
    std::string host;
    int port;  // 0: refused
  };
  // Brackets around an IPv6 host are removed, which keeps its colons apart from the port's. 70000
  // exceeds the 16-bit port range, and "+80" shows that a sign is refused although many number
  // parsers accept one.
  const Case cases[] = {
      {"127.0.0.1:4002", "127.0.0.1", 4002},
      {"localhost:7497", "localhost", 7497},
      {"[::1]:4001", "::1", 4001},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:70000", "", 0},
      {"127.0.0.1:+80", "", 0},
      {":4002", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = tws::parse_address(c.address, 3);
    ASSERT_EQ(r.has_value(), c.port != 0);
    if (r) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->client_id, 3);
    }
  }
}

TEST_F(TwsClientTest, AccountSummaryEndsAtItsMarkerAndIsCancelledOnRelease) {
  auto client = connect();
  ASSERT_TRUE(client);
  {
    // The inner scope decides when the subscription is released, and the cancel is expected only
    // after it closes.
    auto sub = client->request_account_summary("All", "NetLiquidation,BuyingPower");
    ASSERT_TRUE(sub);
    // The id is chosen by the client, so the scripted rows have to be built from it.
    const std::string id = std::to_string(sub->id());
    EXPECT_EQ(server.read_message(), "62|1|" + id + "|All|NetLiquidation,BuyingPower|");
    server.send("63|1|999|DU111|NetLiquidation|5|USD|");  // another request's row
    server.send("63|1|" + id + "|DU111|NetLiquidation|100000.5|USD|");
    server.send("64|1|" + id + "|");
    server.send("63|1|" + id + "|DU111|BuyingPower|1|USD|");  // after the end: not delivered
    EXPECT_EQ(expect_next<tws::AccountSummary>(*sub).value, "100000.5");
    expect_next<tws::AccountSummaryEnd>(*sub);
    tws::Incoming m;
    EXPECT_EQ(sub->next(m, 10s), tws::Poll::Ended);
    // No reason means that the stream ended normally at its marker. A lost connection leaves a
    // reason here instead.
    EXPECT_EQ(sub->end_reason(), std::nullopt);
  }
  auto cancel = server.read_message();
  ASSERT_TRUE(cancel);
  // Only the message number and version are compared. The cancel is sent although the rows had
  // already ended, because the subscription lives until its release.
  EXPECT_EQ(cancel->substr(0, 5), "63|1|");
}

TEST_F(TwsClientTest, PositionsShareOneTwsRequestAndCancelWithTheLast) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Optionals let the test release the two readers one at a time.
  std::optional<tws::Subscription> first, second;
  {
    auto a = client->request_positions();
    auto b = client->request_positions();
    ASSERT_TRUE(a && b);
    first.emplace(std::move(*a));
    second.emplace(std::move(*b));
  }
  // Both calls send the request, but position messages carry no request id. One answer therefore
  // reaches both readers, and a single cancel has to serve for both.
  EXPECT_EQ(server.read_message(), "61|1|");
  EXPECT_EQ(server.read_message(), "61|1|");
  server.send("61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150|");
  server.send("62|1|");
  for (auto* sub : {&*first, &*second}) {
    EXPECT_EQ(expect_next<tws::PositionData>(*sub).contract.symbol, "AAPL");
    expect_next<tws::PositionEnd>(*sub);
  }
  first.reset();  // another reader remains: TWS keeps the request
  // Proving that nothing is sent needs a wait: 200 ms without a message counts as no cancel.
  EXPECT_EQ(server.read_message(200ms), std::nullopt);
  second.reset();
  EXPECT_EQ(server.read_message(), "64|1|");
}

TEST_F(TwsClientTest, OneShotRequestsEndAtTheirMarkerOrError) {
  auto client = connect();
  ASSERT_TRUE(client);
  tws::Contract aapl{0, "AAPL", "STK", "", 0, "", "", "SMART", "", "USD", "", ""};

  auto details = client->request_contract_details(aapl);
  ASSERT_TRUE(details);
  const std::string d = std::to_string(details->id());
  EXPECT_EQ(server.read_message(), "9|8|" + d + "|0|AAPL|STK||0.0|||SMART||USD|||0||||");
  // An error that carries the id of a one-shot request is its final answer. The reader gets the
  // error as a message first, and only then the end.
  server.send("4|2|" + d + "|200|No security definition has been found for the request||");
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*details).code, 200);
  tws::Incoming m;
  EXPECT_EQ(details->next(m, 10s), tws::Poll::Ended);

  auto symbols = client->request_matching_symbols("AAP");
  ASSERT_TRUE(symbols);
  const std::string s = std::to_string(symbols->id());
  EXPECT_EQ(server.read_message(), "81|" + s + "|AAP|");
  // Matching symbols come in one reply without an end marker, so that reply itself ends the
  // stream.
  server.send("79|" + s + "|1|265598|AAPL|STK|NASDAQ|USD|0|APPLE INC||");
  EXPECT_EQ(expect_next<tws::SymbolSamples>(*symbols).descriptions.at(0).description, "APPLE INC");
  EXPECT_EQ(symbols->next(m, 10s), tws::Poll::Ended);

  auto orders = client->request_all_open_orders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(server.read_message(), "16|1|");
  // Open orders are not tied to a request id, so the status row is matched by its kind and the end
  // by message 53.
  server.send("3|7|Submitted|0|100|0|1234567890|0|0|28||0|");
  server.send("53|1|");
  EXPECT_EQ(expect_next<tws::OrderStatus>(*orders).order_id, 7);
  expect_next<tws::OpenOrderEnd>(*orders);
  EXPECT_EQ(orders->next(m, 10s), tws::Poll::Ended);
}

// An execDetails row as TWS sends it at server version 178.
std::string exec_row(const std::string& req_id, const std::string& exec_id) {
  return "11|" + req_id + "|7|265598|AAPL|STK||0.0|||SMART|USD|AAPL|NMS|" + exec_id +
         "|20261215 15:30:00 US/Eastern|DU111|NASDAQ|BOT|100|150.25|1234567890|28|0|100|150.25|"
         "||0.0||1|0|";
}

TEST_F(TwsClientTest, ExecutionsAnswerTheirRequestWhileLiveFillsGoToOrderUpdates) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);
  auto executions = client->request_executions();
  ASSERT_TRUE(executions);
  const std::string e = std::to_string(executions->id());
  EXPECT_EQ(server.read_message(), "7|3|" + e + "|0|||||||");
  // The live fill is sent while a request is open and ahead of its answer. If routing went by
  // message kind alone, the request would receive "live.01" first.
  server.send(exec_row("-1", "live.01"));  // a fill as it happens
  server.send(exec_row(e, "day.01"));
  server.send("55|1|" + e + "|");
  EXPECT_EQ(expect_next<tws::ExecDetails>(*executions).exec_id, "day.01");
  expect_next<tws::ExecDetailsEnd>(*executions);
  tws::Incoming m;
  EXPECT_EQ(executions->next(m, 10s), tws::Poll::Ended);
  const auto live = expect_next<tws::ExecDetails>(*updates);
  EXPECT_EQ(live.exec_id, "live.01");
  EXPECT_EQ(live.perm_id, 1234567890);
  // The answer to the request is not a live fill.
  EXPECT_EQ(updates->next(m, 200ms), tws::Poll::Empty);
}

TEST_F(TwsClientTest, MarketDataRoutesTicksByTickerAndCancelsOnRelease) {
  auto client = connect();
  ASSERT_TRUE(client);
  tws::Contract aapl{0, "AAPL", "STK", "", 0, "", "", "SMART", "", "USD", "", ""};
  // This setting has no stream of its own. It goes out before the data request that it is meant to
  // affect.
  ASSERT_TRUE(client->request_market_data_type(3));
  EXPECT_EQ(server.read_message(), "59|1|3|");
  auto quotes = client->request_market_data(aapl);
  ASSERT_TRUE(quotes);
  const std::string t = std::to_string(quotes->id());
  EXPECT_EQ(server.read_message(), "1|11|" + t + "|0|AAPL|STK||0.0|||SMART||USD|||0||0|0||");
  server.send("1|6|12345|1|1.0|1|1|");  // a ticker nobody listens to
  server.send("58|1|" + t + "|3|");
  // A warning with the ticker's id is passed on but does not end the stream, unlike an error on a
  // one-shot request: the price sent after it still arrives.
  server.send("4|2|" + t +
              "|10167|Requested market data is not subscribed. Displaying delayed market data.||");
  server.send("1|6|" + t + "|66|189.52|300|0|");
  EXPECT_EQ(expect_next<tws::MarketDataType>(*quotes).market_data_type, 3);
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*quotes).code, 10167);
  EXPECT_EQ(expect_next<tws::TickPrice>(*quotes),
            (tws::TickPrice{quotes->id(), 66, 189.52, 300, 0}));
  { auto released = std::move(*quotes); }
  EXPECT_EQ(server.read_message(), "2|1|" + t + "|");
}

TEST_F(TwsClientTest, OrdersPlacedAndCancelledWithUpdatesOnTheOrderStream) {
  auto client = connect(178, 40);
  ASSERT_TRUE(client);
  auto updates = client->subscribe_order_updates();
  auto errors = client->subscribe_errors();
  ASSERT_TRUE(updates && errors);
  tws::Contract aapl{0, "AAPL", "STK", "", 0, "", "", "SMART", "", "USD", "", ""};
  tws::Order order;
  order.action = "BUY";
  order.total_quantity = 10;
  order.order_type = "MKT";
  order.tif = "DAY";
  order.account = "DU111";
  const int id = client->next_order_id();
  EXPECT_EQ(id, 40);
  ASSERT_TRUE(client->place_order(id, aapl, order));
  auto placed = server.read_message();
  ASSERT_TRUE(placed);
  // Only the first 62 characters are compared, which reach up to the account; the rest of the
  // message is left out of the check. The two empty fields after MKT are the limit and auxiliary
  // prices, which this order leaves unset.
  EXPECT_EQ(placed->substr(0, 62),
            "3|40|0|AAPL|STK||0.0|||SMART||USD|||||BUY|10|MKT|||DAY||DU111|");

  // The id decides the stream: the status and the error for order 40 go to the order updates,
  // while the notice with id -1 belongs to no order and goes to the errors stream.
  server.send("3|40|PreSubmitted|0|10|0|1|0|0|7||0|");
  server.send("4|2|40|399|Order message: warning||");
  server.send("4|2|-1|2104|Market data farm connection is OK:usfarm||");
  EXPECT_EQ(expect_next<tws::OrderStatus>(*updates).status, "PreSubmitted");
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*updates).code, 399);
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*errors).code, 2104);

  // The returned subscription follows this one order. The status for 41 is sent first, so a filter
  // that let it through would deliver it ahead of the 202.
  auto cancel = client->cancel_order(40);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(server.read_message(), "4|1|40||");
  server.send("3|41|Cancelled|0|5|0|2|0|0|7||0|");  // another order: not for this waiter
  server.send("4|2|40|202|Order Canceled - reason:||");
  server.send("3|40|Cancelled|0|10|0|1|0|0|7||0|");
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*cancel).code, 202);
  EXPECT_EQ(expect_next<tws::OrderStatus>(*cancel).order_id, 40);
  tws::Incoming m;
  // Cancelling has no end marker, so a drained stream is Empty here and not Ended.
  EXPECT_EQ(cancel->try_next(m), tws::Poll::Empty);
}

TEST_F(TwsClientTest, UndecodableMessagesAreReportedAndSkipped) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto errors = client->subscribe_errors();
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(errors && updates);
  // Two bad messages are followed by a good one. Each frame has its own length, so the client can
  // drop a bad body and still find the start of the next message.
  server.send("999|1|");
  server.send("3|7|Submitted|");
  server.send("3|7|Submitted|0|100|0|1234567890|0|0|28||0|");
  auto first = expect_next<tws::ErrorMessage>(*errors);
  // The client reports what it skipped as an ErrorMessage with its own code, so readers of the
  // errors stream need no second channel.
  EXPECT_EQ(first.code, tws::SKIPPED_MESSAGE_CODE);
  EXPECT_EQ(first.message, "TWS sent a message of unknown id 999");
  EXPECT_EQ(expect_next<tws::ErrorMessage>(*errors).message,
            "orderStatus: the message ends before field 3 (filled)");
  EXPECT_EQ(expect_next<tws::OrderStatus>(*updates).order_id, 7);
  EXPECT_EQ(client->skipped_messages(), 2u);
  EXPECT_TRUE(client->is_open());
}

TEST_F(TwsClientTest, ManagedAccountsOnRequest) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The request blocks for its answer, so it runs beside the thread that gives it.
  auto pending =
      std::async(std::launch::async, [&] { return client->request_managed_accounts(10s); });
  EXPECT_EQ(server.read_message(), "17|1|");
  // The trailing comma must not produce an empty account name. DU333 also differs from the
  // handshake's accounts, so an old list cannot pass for the answer.
  server.send("15|1|DU333,|");
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"DU333"});
}

TEST_F(TwsClientTest, ReleasingTheClientWakesBlockedReadersAndClosesTheSocket) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto pnl = client->request_pnl("DU111", "");
  ASSERT_TRUE(pnl);
  EXPECT_EQ(server.read_message(), "92|" + std::to_string(pnl->id()) + "|DU111||");
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);
  // The hour is far longer than the test may take, so only the close can wake this reader.
  auto blocked = std::async(std::launch::async, [&] {
    tws::Incoming m;
    return pnl->next(m, std::chrono::hours(1));
  });
  // Gives the reader time to enter its wait, so that the release below really has to wake a
  // blocked thread.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // This drops the test's only pointer to the client. The two subscriptions still exist, but they
  // must not keep the connection open.
  client.reset();
  EXPECT_EQ(blocked.get(), tws::Poll::Ended);
  ASSERT_TRUE(pnl->end_reason());
  EXPECT_EQ(pnl->end_reason()->text, "the TWS connection was closed");
  tws::Incoming m;
  EXPECT_EQ(updates->try_next(m), tws::Poll::Ended);
  EXPECT_TRUE(server.wait_client_closed());
}

TEST_F(TwsClientTest, PeerCloseEndsSubscriptionsAndLaterRequestsFail) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto pnl = client->request_pnl("DU111", "");
  ASSERT_TRUE(pnl);
  // Takes the request off the socket before closing. Closing with unread data can reset the
  // connection, which would be reported differently from the end of stream expected here.
  server.read_message();
  server.close_client();
  tws::Incoming m;
  EXPECT_EQ(pnl->next(m, 10s), tws::Poll::Ended);
  EXPECT_EQ(pnl->end_reason()->text, "failed to fill whole buffer: TWS closed the connection");
  EXPECT_FALSE(client->is_open());
  // Once the link is down a request fails at once, instead of returning a subscription that
  // nothing would ever answer.
  auto late = client->request_positions();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "the TWS connection is closed");
  tws::Contract aapl{0, "AAPL", "STK", "", 0, "", "", "SMART", "", "USD", "", ""};
  tws::Order order{"BUY", 1, "MKT", {}, {}, "DAY", "DU111"};
  EXPECT_EQ(client->place_order(1, aapl, order).error().kind, tws::ErrorKind::Closed);
}

TEST_F(TwsClientTest, OversizedFrameClosesTheConnection) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);
  // 7f 00 00 00 is 127 * 16777216 = 2130706432 as a big-endian length. In an open session such a
  // prefix ends the connection, because the start of the next message can no longer be found.
  server.send_raw(std::string("\x7f\0\0\0", 4));
  tws::Incoming m;
  EXPECT_EQ(updates->next(m, 10s), tws::Poll::Ended);
  EXPECT_EQ(updates->end_reason()->text,
            "TWS sent a frame of 2130706432 bytes, more than the limit of 16777215");
  EXPECT_TRUE(server.wait_client_closed());
}

// A gateway that stops reading ends the link after the send deadline: the
// sender gets the reason, the connection is closed, nothing stays blocked.
TEST_F(TwsClientTest, AGatewayThatStopsReadingEndsTheLink) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Small requests would take very long to fill the socket buffers. At 200000 bytes each, a modest
  // number of sends is enough to make one block.
  const std::string big(200000, 'A');  // the peer never reads: buffers fill
  std::optional<tws::Error> failure;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Keeps the accepted subscriptions alive, so none is released while the loop is still sending.
  std::vector<tws::Subscription> pending;
  // The early sends succeed because the system buffers them. The 60 seconds only keep the test
  // from running forever if no send fails.
  while (!failure && std::chrono::steady_clock::now() < deadline) {
    auto sent = client->request_matching_symbols(big);
    if (sent) {
      pending.push_back(std::move(*sent));
    } else {
      failure = sent.error();
    }
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, tws::ErrorKind::Timeout);
  EXPECT_EQ(failure->text, "sending to TWS timed out: the gateway stopped reading");
  EXPECT_FALSE(client->is_open());
  // The sender that hit the deadline sees Timeout. Whoever comes later sees Closed, at once and
  // without a deadline of its own.
  auto after = client->request_ids(1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, tws::ErrorKind::Closed);
}

// reqIds is answered by nextValidId: the id TWS accepts next.
TEST_F(TwsClientTest, RequestIdsWaitsForNextValidId) {
  // Starting at 5 makes sure that the 42 below comes from the new answer and not from the id
  // stored during the handshake.
  auto client = connect(178, 5);
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return client->request_ids(10s); });
  EXPECT_EQ(server.read_message(), "8|1|1|");
  server.send("9|1|42|");
  auto next = pending.get();
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(*next, 42);
}

}  // namespace
