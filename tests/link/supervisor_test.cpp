// The link supervisor with stand-in connections: the back-off table, what
// it says and does when a stream ends or a connector reports the link gone,
// its handle while the link is down, and stop() during a wait and during a
// connect step (no thread and no socket left behind).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "dxtrade/ws.hpp"
#include "fake_broker.hpp"
#include "ibkr/connect.hpp"
#include "link_supervisor.hpp"

using namespace std::chrono_literals;

namespace quorell {
namespace {

// The second argument u is the jitter draw: 0.5 leaves the delay as it is, 0 scales it by 0.8 and
// 1 by 1.2. The expected values rest on the defaults of ReconnectPolicy, so changing those means
// changing this table.
TEST(Backoff, DoublesFromOneSecondUpToTheCapAndJittersBothWays) {
  ReconnectPolicy p;
  struct Case {
    int attempt;
    double u;
    int64_t ms;
  };
  // Attempt 6 would double to 32000 ms and is held at 30000. Jitter is applied after the cap, so
  // the same attempt may wait 24000 ms at u = 0, and attempt 40 reaches 36000 ms at u = 1, above
  // the cap itself. That row also shows that a high attempt number does not overflow the doubling.
  // The 1199 row shows the fraction being cut off: 1000 * (0.8 + 0.4 * 0.999999) is 1199.9996.
  const Case cases[] = {{1, 0.5, 1000},      {2, 0.5, 2000},  {3, 0.5, 4000},  {4, 0.5, 8000},
                        {5, 0.5, 16000},     {6, 0.5, 30000}, {9, 0.5, 30000}, {1, 0.0, 800},
                        {1, 0.999999, 1199}, {6, 0.0, 24000}, {40, 1.0, 36000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("attempt " + std::to_string(c.attempt) + " u " + std::to_string(c.u));
    EXPECT_EQ(backoff_delay(c.attempt, p, c.u).count(), c.ms);
  }
}

class StubStreamer final : public BrokerStreamer {
 public:
  explicit StubStreamer(Receiver<BrokerEvent> events) : events_(std::move(events)) {}
  // Gives the receiver away, so a streamer can be started once; the rvalue qualifier makes callers
  // spell that out with std::move.
  Result<StartedStream> start() && override { return StartedStream{std::move(events_)}; }

 private:
  Receiver<BrokerEvent> events_;
};

// What a test keeps after the session has been moved into supervise(). The handle is shared with
// the session, so calls made through the supervisor can still be counted here. Destroying the
// events sender is how a test ends the stream.
struct StubSession {
  BrokerSession session;
  std::shared_ptr<testing::FakeBroker> handle;
  Sender<BrokerEvent> events;
};

StubSession stub_session(const std::string& tag, const std::string& account,
                         std::vector<Order> orders = {}) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  // A connection stand-in: the test holds its stream's sending end.
  auto handle = std::make_shared<testing::FakeBroker>("stub");
  handle->place_answer = "placed via " + tag;
  BrokerSession s;
  Account a;
  a.id = account;
  // The account is both the list's one entry and the current account, so the session starts out on
  // it.
  s.state.apply(event::Accounts{{a}, a});
  if (!orders.empty()) s.state.apply(event::Orders{account, std::move(orders)});
  s.handle = handle;
  s.streamer = std::make_unique<StubStreamer>(std::move(rx));
  return {std::move(s), handle, std::move(tx)};
}

// Follows the same doubling as the table above, so the waits before jitter are 10, 20, 40, 40 ms
// and several retries fit in a fast test.
ReconnectPolicy quick_policy() {
  ReconnectPolicy p;
  p.first = 10ms;
  p.cap = 40ms;
  return p;
}

// The supervisor's events as short lines, until `stop` says enough.
std::vector<std::string> lines_until(Receiver<BrokerEvent>& events,
                                     const std::function<bool(const BrokerEvent&)>& stop) {
  std::vector<std::string> out;
  for (;;) {
    BrokerEvent e;
    // The 10 s bound applies to each event, not to the whole call. Running into it, or into a
    // closed channel, adds a last line saying so, and the comparison in the test then fails with a
    // readable list instead of hanging.
    auto got = events.recv_for(e, 10s);
    if (got != TryRecv::Value) {
      out.push_back(got == TryRecv::Closed ? "closed" : "timed out");
      return out;
    }
    if (auto* l = std::get_if<event::Link>(&e)) {
      std::string line = link_status_text(l->status);
      // Attempt 0 and an empty reason are left out, so a plain connect reads "CONNECTED" while a
      // first retry reads "RECONNECTING 1: the connection ended".
      if (l->attempt > 0) line += " " + std::to_string(l->attempt);
      if (!l->reason.empty()) line += ": " + l->reason;
      out.push_back(line);
    } else if (auto* o = std::get_if<event::Orders>(&e)) {
      out.push_back("Orders " + o->account_id + " " + std::to_string(o->orders.size()));
    } else if (auto* p = std::get_if<event::Positions>(&e)) {
      out.push_back("Positions " + p->account_id);
    } else if (auto* a = std::get_if<event::Accounts>(&e)) {
      out.push_back("Accounts " + (a->current ? a->current->id : std::string("-")));
    } else if (auto* q = std::get_if<event::Quote>(&e)) {
      out.push_back("Quote " + q->quote.symbol);
    } else {
      out.push_back("event " + std::to_string(e.index()));
    }
    // Checked after the line is added, so the event that ends the wait is the last line of the
    // result.
    if (stop(e)) return out;
  }
}

bool is_connected(const BrokerEvent& e) {
  auto* l = std::get_if<event::Link>(&e);
  return l && l->status == event::LinkStatus::Connected;
}

TEST(Supervisor, AnEndedStreamReconnectsOnTheSessionsAccountAndBringsTheSnapshot) {
  auto first = stub_session("first", "A1");
  std::vector<std::optional<std::string>> asked;
  std::shared_ptr<testing::FakeBroker> second_handle;
  std::optional<Sender<BrokerEvent>> second_events;
  int calls = 0;
  // Fails twice and succeeds on the third call. The lambda writes the test's locals by reference;
  // the test reads them after the second CONNECTED has arrived, when that third call has already
  // returned.
  auto reconnect = [&](const ReconnectRequest& r) -> Result<BrokerSession> {
    asked.push_back(r.account_id);
    if (++calls < 3) return fail(Error::io("connection refused"));
    Order o;
    o.order_id = "7";
    o.order_chain_id = "7";
    o.status = "FILLED";
    auto next = stub_session("second", "B2", {o});
    second_handle = next.handle;
    // Kept outside the lambda because dropping this sender would end the second stream as soon as
    // it began.
    second_events = std::move(next.events);
    return std::move(next.session);
  };
  auto session = supervise(std::move(first.session), reconnect, quick_policy());
  EXPECT_EQ(session.state.link.status, event::LinkStatus::Connected);
  // The subscription and the switch to B2 are made on the first connection. Both have to survive
  // the reconnect: B2 must be the account asked for, although the session began on A1, and AAPL
  // must be subscribed again on the second handle.
  ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}).has_value());
  ASSERT_TRUE(session.handle->switch_account("B2").has_value());
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started.has_value());
  auto& events = started->events;

  EXPECT_EQ(lines_until(events, is_connected), (std::vector<std::string>{"CONNECTED"}));
  { Sender<BrokerEvent> gone = std::move(first.events); }  // the first stream ends
  // Each RECONNECTING line carries the reason for the failure before it: attempt 1 names the ended
  // stream, attempts 2 and 3 the refused connect. The new session's state comes before CONNECTED,
  // so a reader has the accounts, positions and orders by the time the link counts as up.
  EXPECT_EQ(
      lines_until(events, is_connected),
      (std::vector<std::string>{"RECONNECTING 1: the connection ended",
                                "RECONNECTING 2: Reconnect failed: IO error: connection refused",
                                "RECONNECTING 3: Reconnect failed: IO error: connection refused",
                                "Accounts B2", "Positions B2", "Orders B2 1", "CONNECTED"}));
  EXPECT_GE(first.handle->count("disconnect"), 1u);
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"B2", "B2", "B2"}));
  ASSERT_TRUE(second_handle);
  EXPECT_EQ(second_handle->calls("subscribe_quotes"),
            (std::vector<std::string>{"subscribe_quotes AAPL"}));
  // The handle obtained before the drop now reaches the second connection; callers need not fetch
  // a new one.
  EXPECT_EQ(*session.handle->place_order(OrderRequest{}), "placed via second");

  session.handle->disconnect();
  EXPECT_GE(second_handle->count("disconnect"), 1u);
  BrokerEvent e;
  // The test still holds the second stream's sender, so this close comes from disconnect() and not
  // from a stream that ended.
  EXPECT_EQ(events.recv_for(e, 5s), TryRecv::Closed);
}

TEST(Supervisor, ALinkReportedGoneEndsTheStreamEvenWhileItsChannelStaysOpen) {
  auto first = stub_session("first", "A1");
  std::promise<void> asked;
  auto reconnect = [&](const ReconnectRequest&) -> Result<BrokerSession> {
    asked.set_value();
    return fail(Error::io("still down"));
  };
  ReconnectPolicy p = quick_policy();
  p.cap = 10s;  // one attempt, then a long wait
  p.first = 10ms;
  auto session = supervise(std::move(first.session), reconnect, p);
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started.has_value());
  auto& events = started->events;
  EXPECT_EQ(lines_until(events, is_connected), (std::vector<std::string>{"CONNECTED"}));

  // A stale link is passed on without an attempt number and the stream goes on. A disconnected one
  // gets no line of its own: its reason becomes that of RECONNECTING 1.
  event::Link stale;
  stale.status = event::LinkStatus::Stale;
  stale.reason = "TWS 1100: lost";
  first.events.send(stale);
  event::Link gone;
  gone.status = event::LinkStatus::Disconnected;
  gone.reason = "TWS silent for 25 s";
  first.events.send(gone);
  EXPECT_EQ(
      lines_until(events,
                  [](const BrokerEvent& e) {
                    auto* l = std::get_if<event::Link>(&e);
                    return l && l->status == event::LinkStatus::Reconnecting;
                  }),
      (std::vector<std::string>{"STALE: TWS 1100: lost", "RECONNECTING 1: TWS silent for 25 s"}));
  asked.get_future().wait();
  EXPECT_GE(first.handle->count("disconnect"), 1u);
  // While no connection exists the handle says so.
  auto placed = session.handle->place_order(OrderRequest{});
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().display(), "config error: Not connected: the link is down");

  // The next attempt is seconds away: disconnect ends the wait now and the
  // supervisor's thread with it (its channel closes).
  session.handle->disconnect();
  BrokerEvent e;
  // Events queued before the close are read and dropped. Empty means that 5 s went by with neither
  // an event nor a close.
  for (;;) {
    auto got = events.recv_for(e, 5s);
    ASSERT_NE(got, TryRecv::Empty) << "the supervisor's thread is still running";
    if (got == TryRecv::Closed) break;
  }
}

// A TCP listener that completes connections but never answers.
class MuteListener {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname() reads
  // it back. No accept() is needed for a client to connect: the kernel completes the handshake
  // from the listen backlog, and the client then waits for an answer that never comes.
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Tells whether the client's socket is gone. A connection is accepted here for the first time,
  // possibly after the client has already closed it, since the backlog keeps it.
  bool client_closed() {
    if (peer_ < 0) {
      // No connection at all (the attempt ended before TCP) leaves nothing.
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 500) <= 0) return true;
      peer_ = ::accept(fd_, nullptr, nullptr);
    }
    char buf[4096];
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      // Whatever the client sent is read and thrown away until recv() reports the end of the
      // stream or an error such as a reset. If the peer stays silent for 2 s without closing, its
      // socket counts as still open.
      if (::recv(peer_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  unsigned short port_ = 0;
};

TEST(Supervisor, DisconnectDuringAConnectStepLeavesNoThreadAndNoSocket) {
  MuteListener mute;
  auto first = stub_session("first", "A1");
  std::promise<void> in_attempt;
  auto reconnect = [&](const ReconnectRequest& r) -> Result<BrokerSession> {
    dxtrade::HandshakeOptions o;
    // Far longer than the test should take, so a prompt end of the handshake has to come from the
    // cancel flag and not from the timeout.
    o.step_timeout = 60s;
    o.cancel = r.cancel;
    // Set just before the handshake, so disconnect() may land before, during or after the TCP
    // connect; client_closed() accepts each of these. A promise can be set once, so a second
    // attempt would throw here.
    in_attempt.set_value();
    auto shaken = dxtrade::handshake(mute.base(), "JSESSIONID=x", o);
    if (!shaken) return fail(shaken.error());
    return fail(Error::io("the mute platform answered"));
  };
  auto session = supervise(std::move(first.session), reconnect, quick_policy());
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started.has_value());
  { Sender<BrokerEvent> gone = std::move(first.events); }
  in_attempt.get_future().wait();
  session.handle->disconnect();
  // disconnect() joined the supervisor's thread: its channel is closed and
  // the attempt's socket is gone.
  BrokerEvent e;
  TryRecv got;
  // try_recv() does not wait: once the queued events are drained, the channel must already be
  // closed, because disconnect() returns after the thread has ended. A thread still running would
  // show up as Empty.
  while ((got = started->events.try_recv(e)) == TryRecv::Value) {
  }
  EXPECT_EQ(got, TryRecv::Closed);
  EXPECT_TRUE(mute.client_closed());
}

TEST(Supervisor, DisconnectDuringATwsHandshakeLeavesNoThreadAndNoSocket) {
  MuteListener mute;
  auto first = stub_session("first", "A1");
  std::promise<void> in_attempt;
  auto reconnect = [&](const ReconnectRequest& r) -> Result<BrokerSession> {
    Config config;
    config.broker.choose(BrokerType::Ibkr);
    // The listener takes the gateway's place, so the real ibkr::connect() gets its TCP connection
    // and then hangs waiting for the reply to its hello.
    config.broker.settings_of<IbkrSettings>().gateway_address = mute.address();
    in_attempt.set_value();
    // TWS would have 20 s to answer the hello; the cancel ends it first.
    return ibkr::connect(config, nullptr, r.cancel);
  };
  auto session = supervise(std::move(first.session), reconnect, quick_policy());
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started.has_value());
  { Sender<BrokerEvent> gone = std::move(first.events); }
  in_attempt.get_future().wait();
  session.handle->disconnect();
  BrokerEvent e;
  TryRecv got;
  while ((got = started->events.try_recv(e)) == TryRecv::Value) {
  }
  EXPECT_EQ(got, TryRecv::Closed);
  EXPECT_TRUE(mute.client_closed());
}

}  // namespace
}  // namespace quorell
