// The push channel against a real WebSocket server on 127.0.0.1: the exact
// upgrade request, refusals and redirects, the initial read, the drain, the
// settings write, the closing handshake, TLS verification, and the reader
// thread (heartbeats, events, its end).
#include "dxtrade/ws.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "push_server.hpp"

namespace quorell::dxtrade {
namespace {

using namespace std::chrono_literals;
using test::IdleListener;
using test::PeerConnection;
using test::PushServer;
using test::Script;

// Scripts put this before the first "|" of a frame, and the first handshake test expects it back
// as tracking_id.
const std::string TRACKING = "0b9c6a1e-3f4d-4c2b-9a8e-7d6f5e4c3b2a";
// The tests compare this target as plain text, so the order of the parameters and their
// percent-encoding count too.
const std::string TARGET =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";
const std::string COOKIE = "JSESSIONID=abc123; DXTFID=x-y";

// This message names A1 as the current account. Its arrival is what lets the initial read finish
// after the settle time instead of at the deadline.
const std::string ACCOUNTS_A1 =
    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1"}]}})";
const std::string ORDERS_A1 = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":11}]})";
// Two symbols in one message: the state gets an entry for each, and the streamer reports each as
// its own Quote event.
const std::string QUOTE_AAPL =
    R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5},{"symbol":"MSFT","ask":2}]})";

// Options that keep the tests quick; production values are far longer.
HandshakeOptions quick(std::chrono::milliseconds deadline = 5s,
                       std::chrono::milliseconds settle = 300ms) {
  HandshakeOptions o;
  o.read_timeout = 50ms;
  // The deadline ends an initial read that sees no account list. Tests that only need an open
  // socket pass 0ms here.
  o.initial_deadline = deadline;
  o.settle = settle;
  return o;
}

// Keeps the connection open until the client closes it.
void until_client_closes(PeerConnection& peer) {
  // The peer has to keep reading, not just wait: reading is what answers the client's pings and
  // notices its close.
  std::string ignored;
  while (peer.read_text(ignored)) {
  }
}

// Checks the request line by line against what the platform's front end
// sends, with the random key checked for form only.
void expect_upgrade_request(const std::string& request, const std::string& target,
                            unsigned short port) {
  // The key must be 22 base64 characters and "==", which is the length of 16 encoded bytes. A
  // failed ASSERT here leaves only this helper, not the calling test.
  std::smatch key;
  ASSERT_TRUE(
      std::regex_search(request, key, std::regex("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n")))
      << request;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The whole request is compared as one string, with the captured key put back in, so an extra,
  // missing or reordered header fails the test.
  EXPECT_EQ(request, "GET " + target + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
                         "Cookie: " + COOKIE + "\r\n" + "Origin: http://" + host + "\r\n" +
                         "Connection: Upgrade\r\n" + "Upgrade: websocket\r\n" +
                         "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Key: " + key[1].str() +
                         "\r\n\r\n");
}

// The script sends orders, accounts and a quote in that order, so one handshake covers messages
// before, at and after the account list. The values the script writes are read only after
// server.wait(), as it may still be running until then.
TEST(PushHandshake, SendsTheExactUpgradeAndReadsUntilTheAccountsSettle) {
  std::string request;
  bool close_had_code = true;
  PushServer server({[&](PeerConnection& peer) {
    request = peer.request();
    peer.accept();
    // This frame has the tracking id and a length in front of the message. ORDERS_A1 has 58
    // characters, so it reads TRACKING, "|58|" and the JSON.
    peer.send_text(TRACKING + "|" + std::to_string(ORDERS_A1.size()) + "|" + ORDERS_A1);
    peer.send_text(ACCOUNTS_A1);
    peer.send_text(QUOTE_AAPL);
    std::string ignored;
    while (peer.read_text(ignored)) {
    }
    close_had_code = peer.close_had_code();
  }});
  auto result = handshake(server.base(), COOKIE, quick());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const AppState& state = result->state;
  EXPECT_EQ(result->tracking_id, TRACKING);
  EXPECT_EQ(state.status, "Connected");
  EXPECT_TRUE(state.connected);
  ASSERT_TRUE(state.current_account.has_value());
  EXPECT_EQ(state.current_account->id, "A1");
  // The orders arrived before the account list and were parked, then
  // installed by it; the quote arrived while the account list settled.
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].order_id, "11");
  EXPECT_EQ(state.quotes.count("AAPL"), 1u);
  // The socket must be closed before server.wait(), because the script reads until the client
  // closes.
  close_socket(*result->socket);
  server.wait();
  EXPECT_TRUE(server.failures().empty());
  expect_upgrade_request(request, TARGET, server.port());
  EXPECT_FALSE(close_had_code) << "the close frame must carry no status code";
}

TEST(PushHandshake, EachUpgradeUsesAFreshKey) {
  std::vector<std::string> requests;
  // One script serves both connections, and each run appends the request it saw.
  auto script = [&](PeerConnection& peer) {
    requests.push_back(peer.request());
    peer.accept();
    until_client_closes(peer);
  };
  PushServer server({script, script});
  for (int i = 0; i < 2; ++i) {
    // With a deadline of 0ms the initial read adds no wait; only the upgrade request matters here.
    auto result = handshake(server.base(), COOKIE, quick(0ms));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    close_socket(*result->socket);
  }
  server.wait();
  ASSERT_EQ(requests.size(), 2u);
  // This pattern takes whatever stands in the key line. The form of the key is checked by
  // expect_upgrade_request, so here only the difference counts.
  std::regex key_line("Sec-WebSocket-Key: ([^\r]*)\r\n");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(requests[0], a, key_line));
  ASSERT_TRUE(std::regex_search(requests[1], b, key_line));
  EXPECT_NE(a[1].str(), b[1].str());
}

// A missing account list is not an error: once the 300 ms are over, the handshake returns what it
// has. The tracking id stays empty because the only frame sent carries no prefix.
TEST(PushHandshake, SucceedsAfterTheDeadlineWithoutAnAccountList) {
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    peer.send_text(QUOTE_AAPL);
    until_client_closes(peer);
  }});
  auto result = handshake(server.base(), COOKIE, quick(300ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(result->state.current_account.has_value());
  EXPECT_EQ(result->state.quotes.count("MSFT"), 1u);
  EXPECT_EQ(result->tracking_id, "");
  EXPECT_EQ(result->state.status, "Connected");
  close_socket(*result->socket);
  server.wait();
}

TEST(PushHandshake, PlatformClosingEndsTheInitialReadWithWhatArrived) {
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    // The ping and the binary frame stand before the quote to show that neither ends the initial
    // read nor disturbs the message after it.
    peer.ping();
    peer.send_binary("\x01\x02");
    peer.send_text(QUOTE_AAPL);
    peer.close();
  }});
  // A deadline far beyond the test's patience: only the close ends the read.
  auto result = handshake(server.base(), COOKIE, quick(10min));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->state.quotes.count("AAPL"), 1u);
  EXPECT_TRUE(result->state.connected);
  server.wait();
}

// The initial read ends at its deadline, or once the account list has
// settled, even while a single read may wait far longer: the platform goes
// quiet after its burst, and the read time-out (15 s in production) must not
// stretch a 3-second settle into a 15-second connect. The platform here
// sends one more quote well after the stage's end; a read that outlived the
// stage would take it in.
TEST(PushHandshake, TheInitialReadEndsOnTimeWhileAReadCouldWaitLonger) {
  // Each case reaches the end of the initial read by another way: the settle time after the
  // account list, or the deadline without one.
  struct Case {
    const char* name;
    bool send_accounts;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"settle after the account list", true, 5s},
      {"deadline without an account list", false, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushServer server({[&](PeerConnection& peer) {
      peer.accept();
      if (c.send_accounts) peer.send_text(ACCOUNTS_A1);
      // Both cases should be done after about 200 ms, so a quote sent at 2 s can only show up in
      // the state if a read ran on too long.
      std::this_thread::sleep_for(2s);
      peer.send_text(QUOTE_AAPL);
      until_client_closes(peer);
    }});
    HandshakeOptions options = quick(c.deadline, 200ms);
    // This replaces the 50 ms of quick(). With such short reads the stage would end on time anyway
    // and the test would prove nothing.
    options.read_timeout = 30s;
    auto result = handshake(server.base(), COOKIE, options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // In the first case this also shows that the account list was taken in, so the read ended by
    // settling and not by the 5 s deadline.
    EXPECT_EQ(result->state.current_account.has_value(), c.send_accounts);
    EXPECT_EQ(result->state.quotes.count("AAPL"), 0u) << "a read outlived the initial read";
    close_socket(*result->socket);
    server.wait();
  }
}

// Each answer is sent raw, and the handshake must turn it into exactly the error text beside it.
TEST(PushHandshake, RefusedUpgradesBecomeWebSocketErrors) {
  struct Case {
    const char* answer;
    const char* error;
  };
  // A 200 is refused like a 403, since only 101 switches protocols. The 302 has no Location, so
  // there is nothing to follow and it is reported as it stands. The 101 fails because its accept
  // value does not match the key that was sent, and the last answer because its first line is not
  // HTTP.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "WebSocket error: HTTP error: 403 Forbidden"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "WebSocket error: HTTP error: 200 OK"},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "WebSocket error: HTTP error: 302 Found"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n",
       "WebSocket error: WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Accept "
       "field "
       "is invalid"},
      {"SPDY/9 banana\r\n\r\n", "WebSocket error: HTTP format error: bad version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PushServer server({[&](PeerConnection& peer) { peer.answer_raw(c.answer); }});
    auto result = handshake(server.base(), COOKIE, quick());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    server.wait();
  }
}

// The hops mix relative locations with an absolute one on the same origin. Each request along the
// way must be a full upgrade with the cookie, differing only in its target.
TEST(PushHandshake, FollowsUpToThreeRedirectsOnThePlatformsOrigin) {
  std::vector<std::string> requests;
  // The scripts refer to this variable, as the port is known only once the server exists. It is
  // set before the handshake, so it holds the real port when the first script needs it.
  unsigned short port = 0;
  auto redirect = [&](std::string location) {
    // The location is captured by value because the parameter is gone once the outer lambda
    // returns; the port and the request list belong to the test and are captured by reference.
    return [&, location](PeerConnection& peer) {
      requests.push_back(peer.request());
      std::string where = location;
      auto at = where.find("PORT");
      if (at != std::string::npos) where.replace(at, 4, std::to_string(port));
      peer.answer_raw("HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n");
    };
  };
  PushServer server({redirect("/moved/one"), redirect("http://127.0.0.1:PORT/moved/two?x=1"),
                     redirect("/moved/three"), [&](PeerConnection& peer) {
                       requests.push_back(peer.request());
                       peer.accept();
                       until_client_closes(peer);
                     }});
  port = server.port();
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  close_socket(*result->socket);
  server.wait();
  // Four requests are the first one and the three followed redirects.
  ASSERT_EQ(requests.size(), 4u);
  expect_upgrade_request(requests[0], TARGET, port);
  expect_upgrade_request(requests[1], "/moved/one", port);
  expect_upgrade_request(requests[2], "/moved/two?x=1", port);
  expect_upgrade_request(requests[3], "/moved/three", port);
}

TEST(PushHandshake, AFourthRedirectIsRefused) {
  auto redirect = [](PeerConnection& peer) {
    peer.answer_raw(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  };
  // The first answer and the two after it are followed. The fourth is over the limit, so its own
  // status becomes the error.
  PushServer server({redirect, redirect, redirect, redirect});
  auto result = handshake(server.base(), COOKIE, quick());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "WebSocket error: HTTP error: 307 Temporary Redirect");
  server.wait();
  // Exactly four connections show that the last redirect was not tried.
  EXPECT_EQ(server.connections(), 4);
}

// A redirect to another port, host or scheme must fail with an error that names both origins. The
// idle listener stands at the foreign address to show whether the client went there.
TEST(PushHandshake, NeverCarriesTheCookieToAnotherOrigin) {
  IdleListener elsewhere;
  const std::string other_port = std::to_string(elsewhere.port());
  struct Case {
    std::string location;
    std::string shown;
  };
  // The error shows origins with WebSocket schemes, so an http location appears as ws. The path is
  // left out of the text.
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + other_port + "/client/connector", "ws://127.0.0.1:" + other_port},
      {"ws://127.0.0.1:" + other_port + "/x", "ws://127.0.0.1:" + other_port},
      {"http://localhost:" + other_port + "/x", "ws://localhost:" + other_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    PushServer server({[&](PeerConnection& peer) {
      peer.answer_raw("HTTP/1.1 302 Found\r\nLocation: " + c.location +
                      "\r\nContent-Length: 0\r\n\r\n");
    }});
    auto result = handshake(server.base(), COOKIE, quick());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "WebSocket error: HTTP error: redirect from ws://127.0.0.1:" +
                  std::to_string(server.port()) + " to " + c.shown + " refused");
    server.wait();
    // Checking the error alone would not be enough: no pending connection means the refusal came
    // before any contact, so the cookie had no way to get there.
    EXPECT_FALSE(elsewhere.has_pending_connection());
  }
  // Same host and port but another scheme is another origin too.
  unsigned short port = 0;
  PushServer server({[&](PeerConnection& peer) {
    // The port is read when the script runs, after it has been set below. Host and port then match
    // the server's, which leaves the scheme as the only difference.
    peer.answer_raw("HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:" +
                    std::to_string(port) + "/x\r\nContent-Length: 0\r\n\r\n");
  }});
  port = server.port();
  auto result = handshake(server.base(), COOKIE, quick());
  ASSERT_FALSE(result.has_value());
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(result.error().display(), "WebSocket error: HTTP error: redirect from ws://" + origin +
                                          " to wss://" + origin + " refused");
  server.wait();
}

// The first four cases must fail while the request is being built. The last one passes that stage
// and fails at the TCP connect.
TEST(PushHandshake, BadInputsAndUnreachablePlatforms) {
  unsigned short closed_port = 0;
  {
    // The listener lives only in this block. It yields a port that was just in use and that nobody
    // listens on afterwards, so connecting to it is refused.
    IdleListener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string base;
    std::string cookie;
    std::string error;
  };
  // 99999 is above the highest port, 65535. The line break in the cookie would start a header line
  // of its own, so the value has to be rejected before anything is sent.
  const Case cases[] = {
      {"ftp://127.0.0.1:1", COOKIE,
       "WebSocket error: Failed to build WS request: URL error: URL scheme not supported"},
      {"http://", COOKIE,
       "WebSocket error: Failed to build WS request: URL error: No host name in the URL"},
      {"http://127.0.0.1:99999", COOKIE,
       "WebSocket error: Failed to build WS request: URL error: invalid port number"},
      {"http://127.0.0.1:1", "a=1\r\nX-Injected: 1",
       "WebSocket error: Failed to build WS request: invalid value for header Cookie"},
      {"http://127.0.0.1:" + std::to_string(closed_port), COOKIE,
       "WebSocket error: IO error: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto result = handshake(c.base, c.cookie, quick());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

TEST(PushSocketUse, DrainAppliesFramesUntilThePlatformCloses) {
  // The promise holds the frames back until the handshake has returned, so that the drain and not
  // the initial read takes them in.
  std::promise<void> handshake_done;
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    handshake_done.get_future().wait();
    peer.send_text(TRACKING + "|" + ACCOUNTS_A1);
    peer.ping();
    peer.send_binary("bin");
    // One frame may carry several messages joined by "|", and both must reach the state.
    peer.send_text(ORDERS_A1 + "|" + QUOTE_AAPL);
    peer.close();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  handshake_done.set_value();
  AppState& state = result->state;
  // Only the close ends this drain early; the total is far beyond the test.
  drain_messages(*result->socket, state, 10min, 50ms);
  ASSERT_TRUE(state.current_account.has_value());
  EXPECT_EQ(state.current_account->id, "A1");
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.quotes.count("MSFT"), 1u);
  server.wait();
}

TEST(PushSocketUse, WritesTheSettingsMessageAndRefusesAfterClosing) {
  std::string received;
  bool close_had_code = true;
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    // The first text frame is kept for the comparison. The loop after it reads on until the
    // client's close frame, which close_had_code then describes.
    peer.read_text(received);
    std::string ignored;
    while (peer.read_text(ignored)) {
    }
    close_had_code = peer.close_had_code();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // A read that timed out is still pending while the write goes out.
  set_read_timeout(*result->socket, 20ms);
  // Nothing is sent during these 60 ms, so reads of 20 ms each run into their time-out before the
  // write.
  drain_messages(*result->socket, result->state, 60ms, 20ms);
  auto written = write_user_settings(*result->socket, {{"DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"}});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  close_socket(*result->socket);
  // Writing after the close must give an error value and not touch the closed connection.
  auto again = write_user_settings(*result->socket, {{"k", "v"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "WebSocket error: Trying to work with closed connection");
  server.wait();
  // The text is compared exactly, so the order of the keys counts: "body" comes before "type".
  EXPECT_EQ(
      received,
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  EXPECT_FALSE(close_had_code);
}

// Liveness rules short enough for tests: a 20 ms tick, a ping after 100 ms
// of quiet, STALE 100 ms after an unanswered ping, closed after `dead`.
StreamOptions brisk(std::chrono::milliseconds dead = 1s) {
  StreamOptions o;
  o.tick = 20ms;
  // Counted from the last sign of the platform, the ping is due at about 100 ms, STALE at about
  // 200 ms, and the end at `dead`.
  o.probe_after = 100ms;
  o.answer_within = 100ms;
  o.dead_after = dead;
  return o;
}

// The link events of a stream, as "STATUS reason" lines.
std::string link_line(const event::Link& l) {
  // An empty reason gives the status alone, without a trailing space.
  return std::string(link_status_text(l.status)) + (l.reason.empty() ? "" : " " + l.reason);
}

// The script sends quotes, orders, both forms of heartbeat and an account switch, then closes. The
// expected list has no heartbeat in it: those messages are consumed without an event.
TEST(PushStreamer, ForwardsEventsInOrderInventsNoHeartbeatAndReportsTheClose) {
  std::promise<void> go;
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    // Waiting here gives the test a quiet stretch to observe before the first frame.
    go.get_future().wait();
    peer.send_text(TRACKING + "|" + QUOTE_AAPL + "|" + ORDERS_A1);
    peer.ping();
    peer.send_binary("bin");
    peer.send_text("1|X");  // the platform's heartbeat frame
    peer.send_text(R"({"type":"HEARTBEAT"}|{"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})");
    peer.close();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  DxTradeStreamer streamer(std::move(result->socket), brisk());
  auto started = std::move(streamer).start();
  ASSERT_TRUE(started.has_value());
  Receiver<BrokerEvent>& events = started->events;

  // Quiet for longer than several ticks: nothing is invented meanwhile.
  BrokerEvent quiet;
  // 80 ms cover several ticks of 20 ms but stay below the 100 ms after which a ping would go out.
  EXPECT_EQ(events.recv_for(quiet, 80ms), TryRecv::Empty);
  go.set_value();

  std::vector<std::string> seen;
  // recv gives nothing once the channel is closed and empty, so the loop ends by itself when the
  // reader thread drops its sender.
  while (auto e = events.recv()) {
    if (auto* q = std::get_if<event::Quote>(&*e)) seen.push_back("Quote " + q->quote.symbol);
    if (auto* o = std::get_if<event::Orders>(&*e)) seen.push_back("Orders " + o->account_id);
    if (auto* s = std::get_if<event::AccountSwitched>(&*e))
      seen.push_back("Switched " + s->account_id);
    if (std::holds_alternative<event::Heartbeat>(*e)) seen.push_back("Heartbeat");
    if (auto* l = std::get_if<event::Link>(&*e)) seen.push_back(link_line(*l));
  }
  // The single quote frame gives two entries, one for each symbol. The close comes last, after
  // everything that arrived before it.
  EXPECT_EQ(seen, (std::vector<std::string>{"Quote AAPL", "Quote MSFT", "Orders A1", "Switched B",
                                            "DISCONNECTED the platform closed the push channel"}));
  server.wait();
  EXPECT_TRUE(server.failures().empty());
}

TEST(PushStreamer, AQuietPlatformThatAnswersPingsStaysConnected) {
  // Reading answers the client's pings; nothing else is sent.
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    until_client_closes(peer);
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  {
    // The block ends the life of the receiver before server.wait(). Without that the reader would
    // keep the connection open and the script would never return.
    auto started = DxTradeStreamer(std::move(result->socket), brisk()).start();
    ASSERT_TRUE(started.has_value());
    // Six probe periods of silence from the platform, pongs aside.
    BrokerEvent e;
    // If the pongs did not count as answers, a STALE event would arrive after about 200 ms, well
    // within this wait.
    EXPECT_EQ(started->events.recv_for(e, 600ms), TryRecv::Empty)
        << "an event arrived: index " << e.index();
  }
  // The receiver is gone: the reader closes and the server's read ends.
  server.wait();
}

TEST(PushStreamer, ASilentPlatformTurnsStaleAndThenTheLinkEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    // Neither reads nor writes: no pong answers the client's ping.
    released.wait();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto started = DxTradeStreamer(std::move(result->socket), brisk(1s)).start();
  ASSERT_TRUE(started.has_value());
  std::vector<std::string> seen;
  // The test collects until the channel closes, so it also shows that the reader ends after
  // reporting the silence.
  while (auto e = started->events.recv()) {
    if (auto* l = std::get_if<event::Link>(&*e)) seen.push_back(link_line(*l));
  }
  // The script must be released before server.wait(), or both would wait for each other.
  release.set_value();
  // STALE is expected once and not again at each later tick. The "1 s" in the last line is the
  // dead_after value passed to brisk().
  EXPECT_EQ(seen, (std::vector<std::string>{"STALE the platform does not answer",
                                            "DISCONNECTED the platform was silent for 1 s"}));
  server.wait();
}

// A TCP listener that completes connections (the kernel does) but never
// answers: every connect step after TCP waits on it.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one, which is read back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~MuteListener() {
    // peer_ is set only if client_closed() accepted a connection.
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the client's connection and tells whether the client has closed
  // it (a read sees the end after whatever the client sent).
  bool client_closed() {
    // An accepted connection is kept, so a second call goes on reading the same one.
    if (peer_ < 0) {
      // No connection at all (the attempt ended before TCP) leaves nothing.
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 500) <= 0) return true;
      peer_ = ::accept(fd_, nullptr, nullptr);
    }
    char buf[4096];
    // The upgrade request the client sent is still waiting to be read, so the loop discards data
    // until it reaches the end.
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      // If neither data nor an end comes within 2 s, the client still holds its socket open.
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
      // An error such as a reset counts as closed, just like an orderly end.
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  unsigned short port_ = 0;
};

TEST(PushConnectSteps, AStepPastItsDeadlineFailsAndLeavesNoSocket) {
  MuteListener mute;
  HandshakeOptions o = quick();
  // TCP connects at once because the kernel accepts for the listener, so this limit runs out while
  // waiting for the upgrade answer, which is the step the error names.
  o.step_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto result = handshake(mute.base(), COOKIE, o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "WebSocket error: IO error: upgrade timed out");
  // The wide margin keeps a slow machine from failing the test while still showing that the
  // attempt did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(mute.client_closed());
}

TEST(PushConnectSteps, ACancelledAttemptEndsAtOnceAndLeavesNoSocket) {
  MuteListener mute;
  // The flag is shared because the cancelling thread and the options both hold it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  HandshakeOptions o = quick();
  // The step limit is far away, so an early end can only come from the flag set after 100 ms.
  o.step_timeout = 60s;
  o.cancel = cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel->store(true);
  });
  auto result = handshake(mute.base(), COOKIE, o);
  // The join comes before the checks: a failing ASSERT leaves the test, and destroying a thread
  // that can still be joined ends the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "WebSocket error: connection attempt cancelled");
  EXPECT_TRUE(mute.client_closed());
}

TEST(PushStreamer, DroppedReceiverClosesTheConnection) {
  bool client_closed = false;
  bool close_had_code = true;
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    std::string ignored;
    while (peer.read_text(ignored)) {
    }
    client_closed = true;
    close_had_code = peer.close_had_code();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  {
    // The started stream, receiver included, lives only in this block. Dropping it is the only
    // signal the reader gets.
    auto started = DxTradeStreamer(std::move(result->socket), brisk()).start();
    ASSERT_TRUE(started.has_value());
  }
  // The reader notices at its next tick and closes; the server's read ends
  // with the client's close frame.
  server.wait();
  EXPECT_TRUE(client_closed);
  // The close frame sent by the reader must be as bare as the one close_socket sends.
  EXPECT_FALSE(close_had_code);
}

TEST(PushStreamer, StoppingTheReaderWakesItsReadClosesTheChannelAndJoinsIt) {
  bool client_closed = false;
  bool close_had_code = true;
  PushServer server({[&](PeerConnection& peer) {
    peer.accept();
    until_client_closes(peer);
    client_closed = true;
    close_had_code = peer.close_had_code();
  }});
  auto result = handshake(server.base(), COOKIE, quick(0ms));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // A tick far longer than the stop's wait: only waking the read ends the
  // thread in time.
  StreamOptions slow;
  slow.tick = 600s;
  slow.probe_after = 600s;
  slow.answer_within = 600s;
  slow.dead_after = 1200s;
  // The test keeps its own handle to the reader, since the streamer is a temporary that is gone
  // after start().
  auto reader = std::make_shared<PushReader>();
  auto started = DxTradeStreamer(std::move(result->socket), slow, reader).start();
  ASSERT_TRUE(started.has_value());
  BrokerEvent e;
  // The receiver stays alive through the stop, so the close that follows is due to stop() and not
  // to a dropped receiver.
  EXPECT_EQ(started->events.recv_for(e, 50ms), TryRecv::Empty);

  // 10 s is far below the 600 s tick, so true means that the blocked read was interrupted.
  EXPECT_TRUE(reader->stop(10s));
  // The thread is gone with its sender; nothing was said on the way out.
  EXPECT_EQ(started->events.recv_for(e, 0ms), TryRecv::Closed);
  server.wait();
  EXPECT_TRUE(client_closed);
  EXPECT_FALSE(close_had_code);
  // Again, and on a reader that never ran: nothing left to stop.
  EXPECT_TRUE(reader->stop(0ms));
  EXPECT_TRUE(PushReader().stop(0ms));
  // A reader runs one thread only.
  auto again = reader->start(nullptr, make_channel<BrokerEvent>().first, slow);
  // Having been stopped does not make a reader usable again: it remembers that it was started and
  // refuses a second start.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "WebSocket error: The push reader was started already");
}

TEST(PushStreamer, StartWithoutASocketFails) {
  // A missing socket is reported by start(), not by the constructor, with the same text as a write
  // on a closed one.
  auto started = DxTradeStreamer(nullptr).start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(), "WebSocket error: Trying to work with closed connection");
}

// QUORELL_SOURCE_DIR has to be defined by the build as a string literal.
const std::string DATA = std::string(QUORELL_SOURCE_DIR) + "/tests/dxtrade/data/";

// One connection with the test authority trusted must work all the way to a received quote. Then
// the issuer and the host name are made wrong one at a time, and each must give its own error.
TEST(PushTls, VerifiesThePlatformsCertificateAndName) {
  test::TlsFiles files{DATA + "server.pem", DATA + "server.key"};
  HandshakeOptions trusted = quick(0ms);
  // The test authority is added for this connection only through the options, so the refusal cases
  // can leave it out.
  trusted.tls.extra_ca_file = DATA + "ca.pem";
  {
    std::string request;
    PushServer server({[&](PeerConnection& peer) {
                        request = peer.request();
                        peer.accept();
                        peer.send_text(QUOTE_AAPL);
                        peer.close();
                      }},
                      &files);
    const std::string base = "https://localhost:" + std::to_string(server.port());
    auto result = handshake(base, COOKIE, trusted);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // A state of its own shows that the quote came in through the drain.
    AppState state;
    drain_messages(*result->socket, state, 10min, 50ms);  // ends at the platform's close
    EXPECT_EQ(state.quotes.count("AAPL"), 1u);
    close_socket(*result->socket);
    server.wait();
    // Over TLS the origin must carry the https scheme, and both headers the name the client was
    // given.
    EXPECT_NE(request.find("Origin: " + base + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Host: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
  }
  // In the first case only trust is missing, as the name is right; in the second only the name is
  // wrong, as the issuer is trusted.
  struct Case {
    const char* name;
    bool trust_test_ca;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"unknown issuer", false, "localhost",
       "WebSocket error: TLS error: certificate verify failed: unable to get local issuer "
       "certificate"},
      {"address not in the certificate", true, "127.0.0.1",
       "WebSocket error: TLS error: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script has nothing to do because the client gives up during the TLS handshake.
    PushServer server({[](PeerConnection&) {}}, &files);
    HandshakeOptions options = quick(0ms);
    if (c.trust_test_ca) options.tls.extra_ca_file = DATA + "ca.pem";
    auto result = handshake(std::string("https://") + c.host + ":" + std::to_string(server.port()),
                            COOKIE, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    server.wait();
    // The server sees the broken handshake as one failure of its own, which shows that the client
    // ended the connection before it was usable.
    ASSERT_EQ(server.failures().size(), 1u);
  }
}

}  // namespace
}  // namespace quorell::dxtrade
