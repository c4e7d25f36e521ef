// The "[state]" diagnostic lines, exactly as apply writes them. Diagnostics
// are switched on once per process, so this binary sets QUORELL_DEBUG (to the
// empty text, which counts as set) before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "records.hpp"
#include "state.hpp"

namespace quorell {
namespace {

// GoogleTest runs an environment's SetUp before the first test, which is early enough because the
// switch is first read when a test body runs.
class DebugOn : public ::testing::Environment {
 public:
  // The last argument overwrites an inherited value, so the result does not depend on the shell
  // that starts the binary.
  void SetUp() override { setenv("QUORELL_DEBUG", "", 1); }
};

// The variable exists so that the registration runs during static initialisation, before main.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const debug_on = ::testing::AddGlobalTestEnvironment(new DebugOn);

using testing::account;
using testing::order;

// The expected text is everything the event writes to standard error, and an empty text means it
// must write nothing. Steps depend on those before them, so their order is part of the test.
struct Step {
  const char* name;
  BrokerEvent event;
  std::string lines;
};

// Applies the steps in order to one state and compares what each wrote.
void run_script(std::vector<Step> steps) {
  // Checked first, because with the switch off every step would capture an empty text and the
  // mismatches would hide the cause.
  ASSERT_TRUE(debug_enabled());
  AppState s;
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    ::testing::internal::CaptureStderr();
    // Applying consumes the event, which is why the script is taken by value and walked by
    // non-const reference.
    s.apply(std::move(step.event));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.lines);
  }
}

// One state goes from no account to A, then to B, to none and back to B. The expected old and
// current values show what each step left behind.
TEST(StateDebugLines, AccountsParkingAndSwitching) {
  // The open profit and loss stays unset, so it prints as None while the three set values print as
  // Some.
  AccountMetrics cached;
  cached.equity = 25000.0;
  cached.stock_buying_power = 100000.5;
  cached.day_closed_pl = -12.25;
  std::vector<Step> steps;
  // No account is current yet, so the three orders and one position for A are held back without a
  // line. Their counts appear once A becomes current, positions before orders.
  steps.push_back({"orders parked", event::Orders{"A", {order("1"), order("2"), order("3")}}, ""});
  steps.push_back({"positions parked", event::Positions{"A", {Position{}}}, ""});
  // With no current account any id would be wrong to reject, so this one counts as a match and its
  // values are printed.
  steps.push_back({"metrics for B without a current account", event::AccountMetrics{"B", cached},
                   "[state] ACCOUNT_METRICS accountId=\"B\" current=None matches=true\n"
                   "[state] Metrics values: equity=Some(25000.0) bp=Some(100000.5) openPl=None "
                   "dayRpl=Some(-12.25)\n"});
  // The metrics received so far belong to B, so none are cached for A. The parked snapshots are
  // applied after the change is reported.
  steps.push_back({"first accounts", event::Accounts{{account("A"), account("B")}, account("A")},
                   "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
                   "[state] Account changed \xE2\x80\x94 metrics_cached=false\n"
                   "[state] Applying 1 buffered positions for account A\n"
                   "[state] Applying 3 buffered orders for account A\n"});
  // The current account is the same, so no change is reported, and the parked snapshots are not
  // applied a second time.
  steps.push_back({"same accounts again",
                   event::Accounts{{account("A"), account("B")}, account("A")},
                   "[state] ACCOUNTS: old_current=Some(\"A\") new_current=Some(\"A\") "
                   "available=2\n"});
  // A mismatch prints no values, yet the later switch to B finds its metrics cached.
  steps.push_back({"metrics for another account", event::AccountMetrics{"B", cached},
                   "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") "
                   "matches=false\n"});
  // An unknown id leaves the current account alone: the next step still reports A as the old one.
  steps.push_back({"switch to unknown", event::AccountSwitched{"Z"},
                   "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
                   "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"});
  steps.push_back({"switch to B", event::AccountSwitched{"B"},
                   "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
                   "[state] Switched to account B, same=false, metrics_cached=true\n"});
  steps.push_back({"switch to B again", event::AccountSwitched{"B"},
                   "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=B\n"
                   "[state] Switched to account B, same=true, metrics_cached=true\n"});
  steps.push_back({"snapshots write nothing", event::Orders{"B", {order("9")}}, ""});
  // Losing the current account counts as a change too, and with no account there are no cached
  // metrics to find.
  steps.push_back({"accounts without a current account",
                   event::Accounts{{account("B")}, std::nullopt},
                   "[state] ACCOUNTS: old_current=Some(\"B\") new_current=None available=1\n"
                   "[state] Account changed \xE2\x80\x94 metrics_cached=false\n"});
  // B's metrics outlive the time without a current account, so they are found again.
  steps.push_back({"back to B with cache", event::Accounts{{account("B")}, account("B")},
                   "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=1\n"
                   "[state] Account changed \xE2\x80\x94 metrics_cached=true\n"});
  // This line quotes and escapes the id, so a quote, backslash or newline in it cannot break the
  // line format. The switch lines above print the new id bare.
  steps.push_back({"quoted account id is escaped", event::AccountMetrics{"a\"b\\c\n", {}},
                   "[state] ACCOUNT_METRICS accountId=\"a\\\"b\\\\c\\n\" current=Some(\"B\") "
                   "matches=false\n"});
  run_script(std::move(steps));
}

TEST(StateDebugLines, MarketDataLocatesRoutesAndSettings) {
  Instrument with_fields;
  with_fields.symbol = "AAPL";
  // The map orders its keys, so "a" is printed before "b" although it is listed second. The tab
  // comes out as the two characters \t.
  with_fields.additional_fields = std::map<std::string, std::string>{{"b", "2"}, {"a", "x\ty"}};
  Instrument bare;
  ShortLocateRequest request;
  request.id = "r-1";
  request.symbol = "GME";
  request.status = ShortLocateStatus::Declined;
  std::vector<Step> steps;
  steps.push_back({"quote", event::Quote{PriceQuote{"AAPL", 187.1, 187.2, std::nullopt, 5}},
                   "[state] PRICE_UPDATE symbol=AAPL bid=Some(187.1) ask=Some(187.2) last=None\n"});
  // Whole values keep a ".0", while very small and very large ones switch to exponent form:
  // 0.00001 becomes 1e-5.
  steps.push_back(
      {"quote with whole and tiny values",
       event::Quote{testing::quote("X", 100.0, 0.00001, 1e16)},
       "[state] PRICE_UPDATE symbol=X bid=Some(100.0) ask=Some(1e-5) last=Some(1e16)\n"});
  // Each instrument gets its own line, and unset fields print as None.
  steps.push_back({"instruments", event::Instruments{{with_fields, bare}},
                   "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"a\": "
                   "\"x\\ty\", \"b\": \"2\"})\n"
                   "[state] INSTRUMENT sym=None additionalFields=None\n"});
  steps.push_back({"destinations", event::ShortLocateDestinations{{"LOC1", "LOC 2"}},
                   "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC 2\"]\n"});
  steps.push_back({"no destinations", event::ShortLocateDestinations{{}},
                   "[state] SHORT_LOCATE_DESTINATIONS: []\n"});
  steps.push_back({"locate update", event::ShortLocateUpdate{request},
                   "[state] SHORT_LOCATE_UPDATE: id=r-1 symbol=GME status=Declined\n"});
  // An account without routes is still listed, with an empty map.
  steps.push_back({"routes", event::DefaultRoutes{{{"ACC1", {{"STOCK", "SMART"}}}, {"ACC2", {}}}},
                   "[state] DEFAULT_ROUTES: {\"ACC1\": {\"STOCK\": \"SMART\"}, \"ACC2\": {}}\n"});
  // Only the number of settings is printed, not their keys or values.
  steps.push_back({"settings", event::UserSettings{{{"k1", "v"}, {"k2", "v"}, {"k3", "v"}}},
                   "[state] USER_SETTINGS: 3 keys\n"});
  steps.push_back({"heartbeat", event::Heartbeat{}, ""});
  run_script(std::move(steps));
}

}  // namespace
}  // namespace quorell
