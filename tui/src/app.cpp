// The loop's steps that work on App alone (no terminal): connecting on a
// thread of its own, event draining, the session's order list, selection
// clamping, the active symbol and disconnecting.
#include "app.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "debug_log.hpp"
#include "render.hpp"

namespace quorell::tui {

namespace {

// A stopped journal goes to the list the program waits for at exit.
void retire_journal(App& app) {
  if (!app.order_logger) return;
  app.order_logger->shutdown();
  if (auto end = app.order_logger->take_end()) app.stopping_journals.push_back(std::move(*end));
  app.order_logger.reset();
}

void start_journal(App& app) {
  auto logger = OrderLogger::start();
  if (!logger) {
    debug_line(fmt::format("order logger failed: {}\n", logger.error()));
    return;
  }
  retire_journal(app);
  app.order_logger = std::move(*logger);
}

void clamp_table(term::TableState& table, std::size_t rows) {
  if (!table.selected || *table.selected < rows) return;
  if (rows == 0) {
    table.selected.reset();
    table.offset = 0;
  } else {
    table.selected = rows - 1;
  }
}

}  // namespace

const char* broker_label(BrokerType type) { return type == BrokerType::Ibkr ? "IBKR" : "dxTrade"; }

App make_app(Config config, std::string config_path, Connectors connectors) {
  App app;
  app.config_editor = ConfigEditor::from_config(config);
  app.refresh_ms = config.tui.refresh_ms;
  app.config = std::move(config);
  app.config_path = std::move(config_path);
  app.connectors = std::move(connectors);
  return app;
}

void start_connect(App& app) {
  app.connecting = true;
  const BrokerType type = app.config.broker.broker_type;
  app.status_message = fmt::format("Connecting to {}…", broker_label(type));
  auto [tx, rx] = make_channel<Result<BrokerSession>>();
  app.connect_rx = std::move(rx);
  ConnectFn connect = type == BrokerType::Ibkr ? app.connectors.ibkr : app.connectors.dxtrade;
  std::thread([config = app.config, connect = std::move(connect), tx = std::move(tx),
               type]() mutable {
    try {
      if (!connect) {
        tx.send(fail(Error::config(
            fmt::format("{} connector is not available in this build", broker_label(type)))));
        return;
      }
      tx.send(connect(config));
    } catch (...) {
      // A connector that throws has broken its contract; the loop sees the
      // channel close without a value and says the thread died.
    }
  }).detach();
}

bool take_connection_result(App& app) {
  if (!app.connect_rx) return false;
  Result<BrokerSession> result;
  TryRecv got = app.connect_rx->try_recv(result);
  if (got == TryRecv::Empty) return false;
  app.connecting = false;
  app.connect_rx.reset();
  if (got == TryRecv::Closed) {
    app.status_message = "Connection thread died";
    return true;
  }
  if (!result) {
    app.status_message = fmt::format("Connection failed: {}", result.error().display());
    debug_line(fmt::format("connection failed: {}\n", result.error().display()));
    return true;
  }
  BrokerSession& session = *result;
  app.broker_name = session.handle ? session.handle->broker_name() : std::string();
  app.state = std::move(session.state);
  Result<StartedStream> stream = session.streamer
                                     ? std::move(*session.streamer).start()
                                     : Result<StartedStream>(fail(Error::io("no event streamer")));
  if (stream) {
    app.handle = std::move(session.handle);
    app.events_rx = std::move(stream->events);
    app.status_message = fmt::format("Connected to {}", app.broker_name);
    debug_line(fmt::format("connected to {}\n", app.broker_name));
  } else {
    app.status_message = fmt::format("Stream failed: {}", stream.error().display());
    debug_line(fmt::format("stream failed: {}\n", stream.error().display()));
  }
  start_journal(app);
  return true;
}

bool drain_events(App& app) {
  if (!app.events_rx) return false;
  std::vector<BrokerEvent> events;
  for (;;) {
    BrokerEvent event;
    if (app.events_rx->try_recv(event) != TryRecv::Value) break;
    events.push_back(std::move(event));
  }
  for (auto& event : events) {
    if (auto* orders = std::get_if<event::Orders>(&event); orders && app.order_logger)
      app.order_logger->log_orders(orders->account_id, orders->orders);
    // The broker's own words (a rejection, a cancel's outcome) and the fate
    // of an order whose outcome was unknown take the status line.
    if (auto* notice = std::get_if<event::Notice>(&event)) app.status_message = notice->text;
    app.state.apply(std::move(event));
  }
  return !events.empty();
}

void sync_session_orders(App& app) {
  for (const Order& order : app.state.orders) {
    const std::optional<std::string>& key =
        order.order_chain_id ? order.order_chain_id : order.order_id;
    if (!key || key->empty()) continue;
    app.session_orders.insert_or_assign(*key, order);
  }
}

std::vector<Order> sorted_orders(const std::map<std::string, Order>& session_orders) {
  std::vector<Order> rows;
  rows.reserve(session_orders.size());
  for (const Order* order : sorted_order_refs(session_orders)) rows.push_back(*order);
  return rows;
}

void clamp_selections(App& app) {
  clamp_table(app.positions_table, app.state.positions.size());
  clamp_table(app.orders_table, app.session_orders.size());
  const std::size_t accounts = app.state.accounts.size();
  if (accounts > 0 && app.account_selected > accounts - 1) app.account_selected = accounts - 1;
}

void update_active_symbol(App& app) {
  std::optional<std::string> candidate;
  if (app.focus == Focus::OrdersTable && app.orders_table.selected) {
    std::vector<const Order*> rows = sorted_order_refs(app.session_orders);
    if (*app.orders_table.selected < rows.size())
      candidate = rows[*app.orders_table.selected]->instrument;
  } else if (app.focus == Focus::PositionsTable && app.positions_table.selected &&
             *app.positions_table.selected < app.state.positions.size()) {
    candidate = app.state.positions[*app.positions_table.selected].symbol;
  }
  if (!candidate || candidate == app.active_symbol) return;
  debug_line(fmt::format("active symbol → {}\n", *candidate));
  if (app.handle) {
    std::shared_ptr<BrokerHandle> handle = app.handle;
    (void)handle->subscribe_quotes({*candidate});
  }
  app.active_symbol = std::move(candidate);
}

bool advance(App& app, bool after_key) {
  bool changed = take_connection_result(app);
  changed = drain_events(app) || changed;
  if (changed || after_key) sync_session_orders(app);
  clamp_selections(app);
  update_active_symbol(app);
  return changed;
}

void do_disconnect(App& app) {
  debug_line("disconnecting\n");
  if (std::shared_ptr<BrokerHandle> handle = std::move(app.handle)) handle->disconnect();
  app.handle.reset();
  retire_journal(app);
  app.events_rx.reset();
  app.connect_rx.reset();
  app.connecting = false;
  app.broker_name.clear();
  app.state = AppState::new_state();
  app.session_orders.clear();
  app.positions_table = term::TableState{};
  app.orders_table = term::TableState{};
  app.order_entry = OrderEntry{};
  app.active_symbol.reset();
  app.mode = Mode::Normal;
  app.status_message = "Disconnected";
}

std::pair<int64_t, int64_t> today_order_range_ms_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto now_ms = time_point_cast<milliseconds>(now);
  const int64_t end = now_ms.time_since_epoch().count();
  const int64_t fallback = end - 64'800'000;
  try {
    const date::time_zone* zone = date::locate_zone("America/New_York");
    const auto local = zone->to_local(now_ms);
    const auto midnight = date::floor<date::days>(local);
    const date::local_info info = zone->get_info(midnight);
    if (info.result == date::local_info::nonexistent) return {fallback, end};
    // An ambiguous midnight takes the earlier instant: the first offset.
    const auto start = date::sys_seconds{midnight.time_since_epoch()} - info.first.offset;
    return {time_point_cast<milliseconds>(start).time_since_epoch().count(), end};
  } catch (const std::exception&) {
    // Without the zone database the last 18 hours stand in for today, as
    // for a midnight that does not exist in the zone.
    return {fallback, end};
  }
}

std::pair<int64_t, int64_t> today_order_range_ms() {
  return today_order_range_ms_at(std::chrono::system_clock::now());
}

void wait_for_journals(App& app, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (JournalEnd& end : app.stopping_journals) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !end.wait_for(left)) break;
  }
  app.stopping_journals.clear();
}

}  // namespace quorell::tui
