// The application record of quorell-tui and the loop's steps that do not
// touch the terminal: connecting, folding broker events into the account
// state, the session's order list, selection clamping, the active symbol and
// disconnecting.
//
// Thread rules: App belongs to the user-interface thread. Only the
// connection thread started by start_connect runs beside it, and it talks
// through its own one-shot channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <term/table.hpp>
#include <utility>
#include <vector>

#include "broker.hpp"
#include "channel.hpp"
#include "config.hpp"
#include "config_editor.hpp"
#include "order_entry.hpp"
#include "order_logger.hpp"
#include "screen_memory.hpp"
#include "state.hpp"

namespace quorell::tui {

enum class Mode {
  Normal,
  OrderEntryPopup,
  AccountPopup,
  ConfigPopup,
  // Read-only overlays; any key closes them.
  HelpOverlay,
  MessageLogOverlay,
  ChartOverlay,
};
enum class Focus { PositionsTable, OrdersTable };

using ConnectFn = std::function<Result<BrokerSession>(const Config&)>;

// The connect step of each broker. main wires the real connectors; tests
// wire their own. An empty entry means the connector is not in this build.
struct Connectors {
  ConnectFn dxtrade;
  ConnectFn ibkr;
};

struct App {
  term::TableState positions_table;
  term::TableState orders_table;
  AppState state;
  std::optional<Receiver<BrokerEvent>> events_rx;
  std::optional<Receiver<Result<BrokerSession>>> connect_rx;
  std::optional<OrderLogger> order_logger;
  Config config;
  // The file the configuration was loaded from; the editor saves here.
  std::string config_path;
  std::string broker_name;
  OrderEntry order_entry;
  std::string status_message;
  ConfigEditor config_editor;
  std::optional<std::string> active_symbol;
  // Every order seen since connecting, by order chain id (else order id).
  std::map<std::string, Order> session_orders;
  uint64_t refresh_ms = 100;
  std::shared_ptr<BrokerHandle> handle;
  std::size_t account_selected = 0;
  bool connecting = false;
  Focus focus = Focus::PositionsTable;
  Mode mode = Mode::Normal;

  Connectors connectors;
  // The message log and the active symbol's recent prices.
  ScreenMemory memory;
  // Journals that were told to stop; at exit the program waits (bounded)
  // until their queued rows are written.
  std::vector<JournalEnd> stopping_journals;
};

// A fresh record: empty state, the editor filled from config (reads the
// credential store), refresh_ms from tui.refresh_ms.
App make_app(Config config, std::string config_path, Connectors connectors);

// The status (and editor) text when connecting finds no login in the
// credential store; the editor then opens on the user-name field.
extern const char* const MISSING_CREDENTIALS_TEXT;
// The editor's shorter line for the same case (it must fit the popup).
extern const char* const MISSING_CREDENTIALS_EDITOR_TEXT;

// "dxTrade" or "IBKR": the broker's label on screen.
const char* broker_label(BrokerType type);

// Starts a connection attempt on its own thread. Called only while not
// connected and not connecting.
void start_connect(App& app);

// Ends the connection (if any), stops the journal and resets the record.
void do_disconnect(App& app);

// Folds state.orders into session_orders.
void sync_session_orders(App& app);

// The orders table's rows: newest first by transaction time, else issue time.
std::vector<Order> sorted_orders(const std::map<std::string, Order>& session_orders);

// (start of today in US Eastern time, now) in epoch milliseconds.
std::pair<int64_t, int64_t> today_order_range_ms();
std::pair<int64_t, int64_t> today_order_range_ms_at(std::chrono::system_clock::time_point now);

// The loop's work for one turn before drawing: take a finished connection
// result, drain broker events (orders to the journal first), fold orders,
// clamp selections and follow the active symbol. Gives whether anything came
// in from the broker side. The orders are folded when something came in or
// when `after_key` says a key handler may have changed them; an idle turn
// then costs nothing.
bool advance(App& app, bool after_key = true);

// Steps of advance(), exposed for tests. Each gives whether it took anything.
bool take_connection_result(App& app);
bool drain_events(App& app);
void clamp_selections(App& app);
void update_active_symbol(App& app);

// Waits until every stopped journal has written its queue, at most `bound`
// in total. Used once, at exit.
void wait_for_journals(App& app, std::chrono::milliseconds bound);

}  // namespace quorell::tui
