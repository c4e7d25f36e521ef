// The DXtrade connect step and the finished session against the simulated
// platform (quorell-sim on loopback): login, push channel, account selection
// and its push-channel reopen, the live-account guard, the default stock
// route, and trading calls the platform acts on.
#include "dxtrade/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "credentials.hpp"
#include "dxtrade/handle.hpp"
#include "loopback_http_server.hpp"
#include "sim_process.hpp"
#include "test_support.hpp"

namespace quorell::dxtrade {
namespace {

using nlohmann::json;
using quorell::testing::ScopedEnv;
using quorell::testing::SimProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Short waits: the platform here answers at once. Production defaults are
// the connect step's own.
ConnectOptions fast_options() {
  // Starts from the defaults and shortens only the waits, so everything else behaves as the
  // connect step sets it up.
  ConnectOptions o;
  o.timings.switch_wait = std::chrono::milliseconds(50);
  o.timings.drain = std::chrono::milliseconds(300);
  o.timings.drain_read_timeout = std::chrono::milliseconds(50);
  o.timings.route_write_wait = std::chrono::milliseconds(100);
  o.push.read_timeout = std::chrono::milliseconds(500);
  o.push.initial_deadline = std::chrono::milliseconds(3000);
  o.push.settle = std::chrono::milliseconds(300);
  o.stream.tick = std::chrono::milliseconds(200);
  return o;
}

// Defined first so it also runs first when the whole binary runs in one
// process: the fresh session keyring of the test main holds no entries yet.
TEST(ConnectWithoutCredentials, TheCredentialStoresErrorIsReturned) {
  set_keyring_scope(KeyringScope::Session);
  auto stored = load_credentials();
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), ErrorKind::Config);
  Config c;
  // Nothing is expected to answer at this address. Getting the credential error back, and not a
  // connection error, shows that the credentials are read before the platform is contacted.
  c.broker.settings_of<DxTradeSettings>().base_url = "http://127.0.0.1:1";
  auto session = connect(c, fast_options());
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), stored.error());
}

// Each test gets its own simulator process and freshly saved credentials, so a route stored on the
// platform or a password changed by one test does not reach the next.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_keyring_scope(KeyringScope::Session);
    // Saved again for every test because the login failure test overwrites the entry with a wrong
    // password.
    ASSERT_TRUE(save_credentials("demo", "demo").has_value());
    // Port 0 lets the system choose a free port; config() then takes the real address from the
    // running simulator.
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
  }

  // Without an account id the choice is left to the connect step, which ends up on SIM-PAPER-1
  // with this simulator. The suffix is appended to the base URL so that a test can supply an
  // untidy one.
  Config config(std::optional<std::string> account, bool allow_live, std::string suffix = "") {
    Config c;
    c.broker.choose(BrokerType::DxTrade);
    c.broker.settings_of<DxTradeSettings>().base_url = sim_->base_url() + suffix;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
  }

  // The recorded HTTP requests as "METHOD target" lines.
  std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    auto requests = sim_->requests();
    EXPECT_TRUE(requests.has_value());
    for (const auto& r : *requests) {
      lines.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    }
    return lines;
  }

  // Counts how often the push channel was opened, by the request that starts it. The prefix
  // includes the question mark, so whatever follows in the query does not matter.
  size_t upgrades() {
    size_t n = 0;
    for (const auto& line : request_lines()) {
      if (line.rfind("GET /client/connector?", 0) == 0) ++n;
    }
    return n;
  }

  // Returns the messages the platform received over the push channel, as raw text. Tests match the
  // complete list, so an unexpected extra message fails as well.
  std::vector<std::string> pushed_to_platform() {
    auto received = sim_->push_received();
    EXPECT_TRUE(received.has_value());
    return received->get<std::vector<std::string>>();
  }

  // Members are destroyed in reverse order, so the simulator is gone before the environment is
  // restored.
  ScopedEnv env_{quorell::testing::no_proxy_env()};
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(ConnectTest, PaperAccountSessionWithItsDefaultRouteStored) {
  // Trailing slashes of the configured URL never reach the wire.
  auto session = connect(config(std::nullopt, false, "///"), fast_options());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_TRUE(session->state.connected);
  EXPECT_EQ(session->state.status, "Connected");
  EXPECT_EQ(session->state.current_account_id(), "SIM-PAPER-1");

  // The session exposes the handle through its general type; the cast is needed to reach the
  // accessors of DxTradeHandle, and a null result would mean another kind of handle was built.
  auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
  ASSERT_NE(handle, nullptr);
  // The configured URL ended in three slashes, so equality with the plain base shows they were
  // removed.
  EXPECT_EQ(handle->base_url(), sim_->base_url());
  EXPECT_EQ(handle->account_id(), "SIM-PAPER-1");
  EXPECT_FALSE(handle->csrf_token().empty());
  EXPECT_EQ(handle->tracking_id().size(), 36u);
  EXPECT_EQ(handle->stock_route(), "NSDQ");
  EXPECT_THAT(handle->cookie_header(), HasSubstr("JSESSIONID="));

  auto lines = request_lines();
  // Guards the two indexed lines below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GET /");
  EXPECT_EQ(lines[1], "POST /api/auth/login");
  // The switch is posted even though no account was asked for, yet the channel is opened just
  // once, because the account stays the same.
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_THAT(lines, ::testing::Contains("POST /api/accounts/switch?accountId=SIM-PAPER-1"));
  // Exactly one message may be sent: the route setting, stored under a key that contains the
  // account id.
  EXPECT_THAT(
      pushed_to_platform(),
      ElementsAre(
          R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_SIM-PAPER-1 STOCK":"NSDQ"}},"type":"SAVE_USER_SETTINGS"})"));
}

TEST_F(ConnectTest, AStoredRouteIsNotWrittenAgain) {
  auto first = connect(config(std::nullopt, false), fast_options());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Empties the simulator's records, so that the route written by the first connect does not count
  // below, while the stored route itself must remain. Without this call the check for no pushes
  // would see the first write.
  ASSERT_TRUE(sim_->clear().has_value());
  auto second = connect(config(std::nullopt, false), fast_options());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(pushed_to_platform().empty());
  auto* handle = dynamic_cast<DxTradeHandle*>(second->handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->stock_route(), "NSDQ");
}

// The guard acts late: login, account switch and the second channel opening have already happened
// when it refuses. It still comes before the route is stored, so nothing is pushed to the
// platform.
TEST_F(ConnectTest, ALiveAccountIsRefusedUnlessAllowed) {
  auto session = connect(config("SIM-LIVE-1", false), fast_options());
  ASSERT_FALSE(session.has_value());
  // The second argument is the platform's paper flag, shown as Some(false) in the text below.
  EXPECT_EQ(session.error(), Error::live_account_guard("SIM-LIVE-1", false));
  EXPECT_EQ(
      session.error().display(),
      "live account guard: account SIM-LIVE-1 is not a paper account (paperMoney=Some(false))."
      " Set allow_live = true to trade on live accounts.");
  // The account changed, so the push channel was opened a second time.
  EXPECT_EQ(upgrades(), 2u);
  EXPECT_TRUE(pushed_to_platform().empty());
}

// With allow_live set, the same account passes the guard. The platform offers no route for it, so
// SMART is used as the fallback, and that fallback is stored on the platform like any other route.
TEST_F(ConnectTest, AnAllowedLiveAccountWithoutPlatformRouteGetsSmart) {
  auto session = connect(config("SIM-LIVE-1", true), fast_options());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->state.current_account_id(), "SIM-LIVE-1");
  auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->account_id(), "SIM-LIVE-1");
  EXPECT_EQ(handle->stock_route(), "SMART");
  EXPECT_EQ(upgrades(), 2u);
  EXPECT_THAT(request_lines(),
              ::testing::Contains("POST /api/accounts/switch?accountId=SIM-LIVE-1"));
  EXPECT_THAT(
      pushed_to_platform(),
      ElementsAre(
          R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_SIM-LIVE-1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})"));
}

TEST_F(ConnectTest, LoginFailuresEndTheAttempt) {
  // Replaces the good password saved by SetUp; the user name stays valid.
  ASSERT_TRUE(save_credentials("demo", "wrong").has_value());
  auto session = connect(config(std::nullopt, false), fast_options());
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            Error::login(R"(Login failed: {"loginInfoTO":{"errorMessage":"Invalid username or password","successful":false}})"));
  // The push channel is opened only after a successful login, so none may have been tried.
  EXPECT_EQ(upgrades(), 0u);
}

TEST_F(ConnectTest, AnUnreachablePlatformIsAnHttpError) {
  Config c = config(std::nullopt, false);
  // The simulator keeps running but is not addressed; only the URL is changed to a port where no
  // server is expected.
  c.broker.settings_of<DxTradeSettings>().base_url = "http://127.0.0.1:1";
  auto session = connect(c, fast_options());
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind(), ErrorKind::Http);
  EXPECT_THAT(session.error().text(), HasSubstr("127.0.0.1 port 1"));
}

// Walks one session through its whole life: start the stream, place an order, see it come back as
// an event, use the other calls, then disconnect and check that the stream closes.
TEST_F(ConnectTest, TradingThroughTheSessionReachesThePlatformAndComesBackAsPushes) {
  auto session = connect(config(std::nullopt, false), fast_options());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto handle = session->handle;
  // start() is called on a moved streamer, which uses it up; the events are read from the returned
  // stream from here on.
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream.has_value()) << stream.error().display();

  OrderRequest buy;
  buy.symbol = "AAPL";
  buy.side = trading::Side::Buy;
  buy.quantity = 10;
  buy.order_type = trading::OrderType::Market;
  buy.time_in_force = trading::TimeInForce::Day;
  ::testing::internal::CaptureStderr();
  auto placed = handle->place_order(buy);
  // Fetched before the assertion, since a failed assertion leaves the test at once and standard
  // error would stay captured.
  std::string diag = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_THAT(diag, HasSubstr("(pre-check)\n[order] pre-check response: "));

  // The platform reports the order over the push channel.
  bool saw_orders = false;
  // Allows up to 50 receives of 200 ms, so about 10 seconds of waiting at most. Events of other
  // kinds and timeouts each use up one round, and a closed channel ends the loop early.
  for (int i = 0; i < 50 && !saw_orders; ++i) {
    BrokerEvent event;
    auto status = stream->events.recv_for(event, std::chrono::milliseconds(200));
    if (status == TryRecv::Closed) break;
    if (status == TryRecv::Value && std::holds_alternative<event::Orders>(event)) {
      saw_orders = true;
    }
  }
  EXPECT_TRUE(saw_orders);

  auto lines = request_lines();
  // One place_order call makes two requests, and the order must follow its pre-check directly in
  // the log with nothing in between.
  auto precheck =
      std::find(lines.begin(), lines.end(), "POST /api/prospectiveMetrics/orders/single");
  ASSERT_NE(precheck, lines.end());
  EXPECT_EQ(*(precheck + 1), "POST /api/orders/single");

  // A partial symbol is enough for the search, and the first suggestion must be the full match.
  auto suggestions = handle->search_symbol("AAP");
  ASSERT_TRUE(suggestions.has_value()) << suggestions.error().display();
  ASSERT_FALSE(suggestions->empty());
  EXPECT_EQ(suggestions->front().symbol, "AAPL");

  auto instrument = handle->get_instrument_info("MSFT");
  ASSERT_TRUE(instrument.has_value()) << instrument.error().display();
  EXPECT_EQ(instrument->symbol, "MSFT");

  EXPECT_TRUE(handle->subscribe_quotes({"AAPL", "MSFT"}).has_value());
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());
  EXPECT_TRUE(handle->request_short_locate("TSLA", 100).has_value());

  // Asks the simulator itself, so the order's symbol is looked for on the platform's side and not
  // in what the client remembers.
  auto state = sim_->state();
  ASSERT_TRUE(state.has_value());
  EXPECT_THAT(state->dump(), HasSubstr("AAPL"));

  // Disconnect ends the push reader and joins it: its sending side is gone
  // by the time disconnect() returns, whatever is still queued.
  handle->disconnect();
  BrokerEvent left;
  // A zero timeout takes only what is already queued and never waits. The loop ends at the first
  // result without a value, and the check after it accepts only Closed; an empty but still open
  // channel would fail.
  while (stream->events.recv_for(left, std::chrono::milliseconds(0)) == TryRecv::Value) {
  }
  EXPECT_EQ(stream->events.recv_for(left, std::chrono::milliseconds(0)), TryRecv::Closed);
}

// The platform over HTTPS and WSS with a certificate from a private CA: only a
// client told (in code) to trust that CA gets through; the system roots
// alone refuse it, for the login page and so for the whole connect.
TEST(ConnectOverTls, ThePlatformsCertificateIsVerified) {
  // This test does not use the fixture, because the simulator needs an extra argument;
  // environment, keyring scope and credentials are therefore set up here.
  ScopedEnv env(quorell::testing::no_proxy_env());
  set_keyring_scope(KeyringScope::Session);
  ASSERT_TRUE(save_credentials("demo", "demo").has_value());
  // The simulator is given this directory, and the CA file is read from it further down, so the
  // simulator has to be started first.
  std::string tls_dir = quorell::testing::test_home() + "/tls";
  auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tls-dir", tls_dir});
  ASSERT_TRUE(sim.has_value()) << sim.error().display();
  Config c;
  // The URL is put together by hand to get the https scheme. The stars unwrap the Result and then
  // the optional port.
  c.broker.settings_of<DxTradeSettings>().base_url = "https://127.0.0.1:" + std::to_string(*(*sim)->dxtrade_port());

  // Runs before the trusting attempt with the default trust settings, and the refusal must name
  // the certificate as its cause.
  auto refused = connect(c, fast_options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  EXPECT_THAT(refused.error().text(), HasSubstr("SSL certificate problem"));

  ConnectOptions trusting = fast_options();
  // The HTTP client and the push channel have separate trust settings, so the CA has to be given
  // to both; with only the first, the login would pass but the push channel would not trust the
  // certificate.
  trusting.http.ca_file = tls_dir + "/ca.pem";
  trusting.push.tls.extra_ca_file = tls_dir + "/ca.pem";
  auto session = connect(c, trusting);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(session->state.current_account_id(), "SIM-PAPER-1");
}

}  // namespace
}  // namespace quorell::dxtrade
