// The application record of quorell-tui and the loop's steps that do not
// touch the terminal: connecting, folding broker events into the account
// state, the session's order list, selection clamping, the active symbol and
// disconnecting.
//
// Thread rules: App belongs to the user-interface thread. The threads that
// run beside it (the connection attempt, the broker worker's lanes, the
// event forwarder, the key reader) never touch it: they post to its inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <term/table.hpp>
#include <utility>
#include <vector>

#include "broker.hpp"
#include "broker_worker.hpp"
#include "channel.hpp"
#include "close_quantity.hpp"
#include "config.hpp"
#include "connect_attempt.hpp"
#include "inbox.hpp"
#include "key_repeat.hpp"
#include "keyed_selection.hpp"
#include "keys.hpp"
#include "order_guards.hpp"
#include "order_logger.hpp"
#include "popup.hpp"
#include "quote_gate.hpp"
#include "screen_memory.hpp"
#include "session_orders.hpp"
#include "state.hpp"

namespace quorell::tui {

enum class Focus { PositionsTable, OrdersTable };

// The connect step of each broker. main wires the real connectors; tests
// wire their own. An empty entry means the connector is not in this build.
struct Connectors {
  ConnectFn dxtrade;
  ConnectFn ibkr;

  // The entry of a broker kind.
  const ConnectFn& of(BrokerType type) const;
};

struct App {
  term::TableState positions_table;
  term::TableState orders_table;
  // What each table has selected, by row identity (position id, order
  // key); the tables' indexes follow after every change of the rows.
  KeyedSelection positions_selection;
  KeyedSelection orders_selection;
  AppState state;
  // When each symbol was subscribed and its quote last arrived (the quote
  // gate's "no quote since the subscription").
  trading::QuoteArrivals quote_arrivals;
  // Symbols with a close in flight.
  trading::CloseHolds close_holds;
  // The second press that a LIVE whole close, cancel all and flatten need.
  trading::PressConfirm confirm{std::chrono::milliseconds(2000)};
  // A held trading key's auto-repeat and pasted bursts.
  RepeatFilter repeat{std::chrono::milliseconds(100)};
  // Every input of the screen's thread arrives here.
  Inbox inbox;
  // The current broker session's number: a connection attempt and the
  // session it opens share it; disconnecting moves past it, so late answers
  // and events of an ended session are dropped.
  std::uint64_t generation = 0;
  // The connection attempt in progress (present while connecting, until
  // its result is taken or disconnecting cancels it).
  std::unique_ptr<ConnectAttempt> connect_attempt;
  // The session's threads (present while connected).
  std::unique_ptr<BrokerWorker> worker;
  std::unique_ptr<EventForwarder> forwarder;
  // Tests only: broker commands run at once on the calling thread and their
  // answers are applied before the key handler returns.
  bool run_commands_inline = false;
  // Orders sent (placements and closes) whose answer has not come back.
  std::size_t orders_in_flight = 0;
  // How many times the order form was opened (its serial numbers).
  std::uint64_t order_forms_opened = 0;
  // Keys of orders whose cancel has not been answered yet.
  std::multiset<std::string> cancels_in_flight;
  std::optional<OrderLogger> order_logger;
  Config config;
  // config.hotkeys read once: what the keys fire and the legend shows.
  std::vector<Hotkey> hotkeys;
  // The file the configuration was loaded from; the editor saves here.
  std::string config_path;
  std::string broker_name;
  std::string status_message;
  // The popup over the main screen, if any; while one is open it takes
  // every key.
  OpenPopup popup;
  std::optional<std::string> active_symbol;
  // Every order seen since connecting, by identity, with the orders table's
  // rows and realised P&L.
  SessionOrders session_orders;
  uint64_t refresh_ms = 100;
  std::shared_ptr<BrokerHandle> handle;
  bool connecting = false;
  Focus focus = Focus::PositionsTable;

  Connectors connectors;
  // The message log and the active symbol's recent prices.
  ScreenMemory memory;
  // Journals that were told to stop; at exit the program waits (bounded)
  // until their queued rows are written.
  std::vector<JournalEnd> stopping_journals;
  // While the link is down: each known order's state when it went down, by
  // key, for the resync count after the reconnect.
  std::optional<std::map<std::string, std::string>> offline_orders;
};

// A fresh record: empty state, no popup open, refresh_ms from
// tui.refresh_ms.
App make_app(Config config, std::string config_path, Connectors connectors);

// The status (and editor) text when connecting finds no login in the
// kernel keyring; the editor then opens on the user-name field.
extern const char* const MISSING_CREDENTIALS_TEXT;
// The editor's shorter line for the same case (it must fit the popup).
extern const char* const MISSING_CREDENTIALS_EDITOR_TEXT;
// The same two when the configured store is the desktop's secret service.
extern const char* const MISSING_SECRET_SERVICE_TEXT;
extern const char* const MISSING_SECRET_SERVICE_EDITOR_TEXT;

// Starts a connection attempt on its own thread (app.connect_attempt),
// which disconnecting can cancel. Called only while not connected and not
// connecting.
void start_connect(App& app);

// Ends the connection (if any), stops the journal and resets the record.
// A connection attempt in progress is cancelled. Waits for the attempt,
// the session's threads and the handle's disconnect at most
// DISCONNECT_BOUND in all; a thread still inside a broker call is let go.
void do_disconnect(App& app);
inline constexpr std::chrono::milliseconds DISCONNECT_BOUND{1500};

// Runs `job` for the session's broker: on the worker's lane, its answer
// coming back through the inbox (at once, inline, in tests). Without a
// connection the job is dropped.
void send_command(App& app, Lane lane, BrokerJob job);

// The one door for account data: an Orders event goes to the journal first,
// then every event is applied to the state, and the state's orders (after
// an Orders or Accounts event) are folded into the session's. Pushed events,
// refresh snapshots and the connect snapshot all come in through here.
void admit(App& app, BrokerEvent event);
// The connection's initial state: its orders journalled, then it replaces
// the state and its orders join the session's.
void admit_snapshot(App& app, AppState snapshot);

// Applies one input that is not a key (event, connection result, answer,
// thread report). Gives whether the screen may have changed.
bool apply_input(App& app, Input& in);

// Folds state.orders into session_orders (admit does it after the events
// that change them).
void sync_session_orders(App& app);

// (start of today in US Eastern time, now) in epoch milliseconds.
std::pair<int64_t, int64_t> today_order_range_ms();
std::pair<int64_t, int64_t> today_order_range_ms_at(std::chrono::system_clock::time_point now);

// Takes a finished connection attempt's result (see start_connect).
void take_connection_result(App& app, Result<BrokerSession> result);

// The view's upkeep after inputs were applied: clamp selections and follow
// the active symbol. (The orders were folded as they came in.)
void settle_view(App& app);

// Everything waiting in the inbox that is not a key, applied without
// waiting, then settle_view. Keys stay queued for the loop. Gives whether
// anything came in. For tests and tools that drive App without the loop.
bool advance(App& app);

// The positions' identities in display order (id, else code, else symbol),
// as the table draws them. The orders table's rows are
// app.session_orders itself.
std::vector<std::string> position_row_keys(const App& app);
// A position's identity: its uid, else its position code; empty when it has
// none. (An order's is order_identity.)
std::string position_identity(const Position& p);

// Whether the current account trades real money (not a paper account).
bool live_account(const App& app);

// Subscribes the symbol's quotes on the worker and notes the time, so the
// quote gate waits for a quote that came after it. A symbol already
// subscribed is left as it is unless `again` (the r key asks anew).
void subscribe_symbol(App& app, const std::string& symbol, bool again = false);

// Steps of settle_view, exposed for tests.
void clamp_selections(App& app);
void update_active_symbol(App& app);

// Waits until every stopped journal has written its queue, at most `bound`
// in total. Used once, at exit.
void wait_for_journals(App& app, std::chrono::milliseconds bound);

}  // namespace quorell::tui
