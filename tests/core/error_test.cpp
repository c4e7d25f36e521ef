/*
 * Pins the text each kind of error displays and the answers a broker connector inherits when it
 * overrides only what it must. The first test builds errors through the Error factories and
 * compares their whole display text, a fixed prefix for the kind followed by the message. The
 * second calls the optional operations on a minimal handle, so the results come from the
 * BrokerHandle base class. The tests share no state.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include "broker.hpp"

namespace quorell {
namespace {

TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    const char* display;
  };
  // The guard's text prints the paper flag as it was given: unset gives None and false gives
  // Some(false). Even true yields the same refusal wording, because building the error only
  // formats the flag and does not judge it.
  const Case cases[] = {
      {Error::config("missing field `broker`"), "config error: missing field `broker`"},
      {Error::login("bad"), "login failed: bad"},
      {Error::http("HTTP 401 from https://x/api: denied"),
       "HTTP error: HTTP 401 from https://x/api: denied"},
      {Error::websocket("Connection closed normally"),
       "WebSocket error: Connection closed normally"},
      {Error::json("expected value"), "JSON error: expected value"},
      {Error::io("No such file or directory"), "IO error: No such file or directory"},
      {Error::live_account_guard("unknown", std::nullopt),
       "live account guard: account unknown is not a paper account (paperMoney=None). Set "
       "allow_live = true to trade on live accounts."},
      {Error::live_account_guard("ACC1", false),
       "live account guard: account ACC1 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
      {Error::live_account_guard("ACC2", true),
       "live account guard: account ACC2 is not a paper account (paperMoney=Some(true)). Set "
       "allow_live = true to trade on live accounts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// A connector that provides only the required operations shows the
// contract's defaults.
class MinimalHandle : public BrokerHandle {
 public:
  Result<std::string> place_order(const OrderRequest&) override { return "ok"; }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return "ok";
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return "ok";
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Result<void> switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "test"; }
};

TEST(BrokerHandleDefaults, ShortLocatesUnsupportedAndSnapshotsNotProvided) {
  MinimalHandle h;
  // All three calls are made before the first result is checked, as the list is built first. Each
  // must fail with the same HTTP error.
  for (auto r : {h.request_short_locate("AAPL", 100), h.accept_short_locate("r1"),
                 h.decline_short_locate("r1")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "HTTP error: Short locate not supported");
  }
  EXPECT_TRUE(h.subscribe_quotes({"AAPL"}).has_value());
  EXPECT_TRUE(h.request_order_history(0, 1).has_value());
  auto positions = h.get_positions();
  ASSERT_TRUE(positions.has_value());
  // There are two levels: the outer result says the call succeeded, the inner optional says
  // whether a snapshot exists. An empty inner value differs from an empty list, which would mean
  // no open positions.
  EXPECT_FALSE(positions->has_value()) << "a push-only connector provides no snapshot";
  auto orders = h.get_orders();
  ASSERT_TRUE(orders.has_value());
  EXPECT_FALSE(orders->has_value());
  // Nothing is compared here; the inherited call only has to exist and return.
  h.disconnect();
}

}  // namespace
}  // namespace quorell
