// The loop's steps that work on App alone (no terminal): connecting on a
// thread of its own, event draining, the session's order list, selection
// clamping, the active symbol and disconnecting.
#include "app.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <type_traits>

#include "bounded_thread.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "link_view.hpp"
#include "render.hpp"

namespace quorell::tui {

namespace {

// How long the screen waits for a connection thread that has posted its
// result to end (it only returns, dropping what it holds).
constexpr std::chrono::milliseconds CONNECT_THREAD_END{500};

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

// Order states of the ended session still waiting in the inbox go to the
// journal before it closes (at `d` and at quit): the broker reported them,
// so they are history even if the screen never shows them. Every other
// input goes back, in order, for the loop.
void journal_queued_orders(App& app, std::uint64_t ended) {
  std::deque<Input> kept;
  for (;;) {
    Input in;
    if (app.inbox.receiver->try_recv(in) != TryRecv::Value) break;
    if (auto* ev = std::get_if<input::Event>(&in); ev && ev->generation == ended) {
      if (auto* orders = std::get_if<event::Orders>(&ev->event); orders && app.order_logger)
        app.order_logger->log_orders(orders->account_id, orders->orders);
      continue;
    }
    kept.push_back(std::move(in));
  }
  for (auto& in : kept) app.inbox.post(std::move(in));
}

}  // namespace

const char* const MISSING_CREDENTIALS_TEXT =
    "No login in the keyring (never saved, or forgotten after days unused or a reboot): "
    "enter user name and password";
const char* const MISSING_CREDENTIALS_EDITOR_TEXT =
    "No login in the keyring: type user name and password, Enter";
const char* const MISSING_SECRET_SERVICE_TEXT =
    "No login in the secret service: enter user name and password";
const char* const MISSING_SECRET_SERVICE_EDITOR_TEXT =
    "No login in the secret service: type name and password, Enter";

const ConnectFn& Connectors::of(BrokerType type) const {
  switch (type) {
    case BrokerType::DxTrade:
      return dxtrade;
    case BrokerType::Ibkr:
      return ibkr;
  }
  std::abort();  // not a BrokerType
}

App make_app(Config config, std::string config_path, Connectors connectors) {
  App app;
  app.refresh_ms = config.tui.refresh_ms;
  app.confirm.set_window(std::chrono::milliseconds(config.trading.confirm_ms));
  app.repeat.set_window(std::chrono::milliseconds(config.trading.repeat_ms));
  app.hotkeys = compile_hotkeys(config.hotkeys);
  app.config = std::move(config);
  app.config_path = std::move(config_path);
  app.connectors = std::move(connectors);
  return app;
}

void start_connect(App& app) {
  app.connecting = true;
  const BrokerType type = app.config.broker.type();
  app.status_message = fmt::format("Connecting to {}…", broker_label(type));
  const std::uint64_t generation = ++app.generation;
  ConnectFn connect = app.connectors.of(type);
  if (!connect) {
    connect = [type](const Config&, const CancelFlag&) -> Result<BrokerSession> {
      return fail(Error::config(
          fmt::format("{} connector is not available in this build", broker_label(type))));
    };
  }
  // An attempt of an ended session (none is expected here) is cancelled
  // without waiting: its result carries an older generation and is dropped.
  app.connect_attempt.reset();
  app.connect_attempt = std::make_unique<ConnectAttempt>(std::move(connect), app.config,
                                                         *app.inbox.sender, generation);
}

void take_connection_result(App& app, Result<BrokerSession> result) {
  app.connecting = false;
  if (!result && is_missing_credentials(result.error())) {
    // Say exactly what is missing, and open the editor where it is typed.
    const bool secret_service = credential_store() == CredentialStore::SecretService;
    app.status_message = secret_service ? MISSING_SECRET_SERVICE_TEXT : MISSING_CREDENTIALS_TEXT;
    debug_line(fmt::format("connection failed: {}\n", result.error().display()));
    if (!app.popup.is_open()) {
      ConfigEditor editor = ConfigEditor::from_config(app.config);
      editor.field = 2;  // Username
      editor.error =
          secret_service ? MISSING_SECRET_SERVICE_EDITOR_TEXT : MISSING_CREDENTIALS_EDITOR_TEXT;
      app.popup.open(std::move(editor));
    }
    return;
  }
  if (!result) {
    app.status_message = fmt::format("Connection failed: {}", result.error().display());
    debug_line(fmt::format("connection failed: {}\n", result.error().display()));
    return;
  }
  BrokerSession& session = *result;
  app.broker_name = session.handle ? session.handle->broker_name() : std::string();
  Result<StartedStream> stream = session.streamer
                                     ? std::move(*session.streamer).start()
                                     : Result<StartedStream>(fail(Error::io("no event streamer")));
  start_journal(app);
  admit_snapshot(app, std::move(session.state));
  if (stream) {
    app.handle = std::move(session.handle);
    app.forwarder = std::make_unique<EventForwarder>(std::move(stream->events), *app.inbox.sender,
                                                     app.generation);
    if (!app.run_commands_inline)
      app.worker = std::make_unique<BrokerWorker>(*app.inbox.sender, app.generation);
    app.status_message = fmt::format("Connected to {}", app.broker_name);
    debug_line(fmt::format("connected to {}\n", app.broker_name));
  } else {
    app.status_message = fmt::format("Stream failed: {}", stream.error().display());
    debug_line(fmt::format("stream failed: {}\n", stream.error().display()));
  }
}

void admit(App& app, BrokerEvent event) {
  if (auto* orders = std::get_if<event::Orders>(&event); orders && app.order_logger)
    app.order_logger->log_orders(orders->account_id, orders->orders);
  // The broker's own words (a rejection, a cancel's outcome) and the fate
  // of an order whose outcome was unknown take the status line.
  if (auto* notice = std::get_if<event::Notice>(&event)) app.status_message = notice->text;
  // A change of the link sets the status line and, after a reconnect,
  // counts the orders that changed while it was down.
  if (auto* link = std::get_if<event::Link>(&event)) on_link_event(app, *link);
  if (const auto* quote = std::get_if<event::Quote>(&event)) {
    app.quote_arrivals.quote_arrived(quote->quote.symbol, std::chrono::steady_clock::now());
  }
  if (const auto* orders = std::get_if<event::Orders>(&event)) {
    // A close order that ended frees its symbol for the next close.
    for (const auto& o : orders->orders) {
      if (o.instrument && is_terminal_status(o.status)) {
        app.close_holds.order_ended(*o.instrument, order_identity(o));
      }
    }
  }
  const bool positions = std::holds_alternative<event::Positions>(event);
  const bool switched = std::holds_alternative<event::AccountSwitched>(event);
  // An Accounts event may bring in the orders parked for the new account.
  const bool orders = std::holds_alternative<event::Orders>(event) ||
                      std::holds_alternative<event::Accounts>(event);
  const auto account_before = app.state.current_account_id();
  app.state.apply(std::move(event));
  if (positions) app.close_holds.positions_now(app.state.positions);
  // The session's orders, holds and armed second presses belong to the
  // account they were made on: they go when the state moves to another,
  // not when the switch's answer comes back (an event of either account
  // may arrive between the two). The new account's orders the state
  // already holds join at once.
  if (switched && app.state.current_account_id() != account_before) {
    app.session_orders.clear();
    app.close_holds.clear();
    app.confirm.reset();
    sync_session_orders(app);
  }
  if (orders) sync_session_orders(app);
}

void admit_snapshot(App& app, AppState snapshot) {
  if (app.order_logger && !snapshot.orders.empty())
    app.order_logger->log_orders(snapshot.current_account_id().value_or(""), snapshot.orders);
  app.state = std::move(snapshot);
  sync_session_orders(app);
}

void send_command(App& app, Lane lane, BrokerJob job) {
  if (!app.handle) return;
  if (app.run_commands_inline) {
    if (auto answer = job()) answer(app);
    return;
  }
  if (!app.worker) app.worker = std::make_unique<BrokerWorker>(*app.inbox.sender, app.generation);
  app.worker->post(lane, std::move(job));
}

bool apply_input(App& app, Input& in) {
  return std::visit(
      [&app](auto& item) -> bool {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, input::Event>) {
          if (item.generation != app.generation) return false;
          // A heartbeat only says the reader is alive; nothing to draw.
          if (std::holds_alternative<event::Heartbeat>(item.event)) return false;
          admit(app, std::move(item.event));
          return true;
        } else if constexpr (std::is_same_v<T, input::Connected>) {
          // A dropped attempt (disconnect, or a newer attempt) is forgotten.
          if (item.generation != app.generation || !app.connecting) return false;
          // The attempt's thread ends right after posting its result.
          if (app.connect_attempt && !app.connect_attempt->finished(CONNECT_THREAD_END))
            debug_line("connection thread did not end after its result; let go\n");
          app.connect_attempt.reset();
          if (!item.result) {
            app.connecting = false;
            app.status_message = "Connection thread died";
            return true;
          }
          take_connection_result(app, std::move(*item.result));
          return true;
        } else if constexpr (std::is_same_v<T, input::Answer>) {
          if (item.generation != app.generation || !item.apply) return false;
          item.apply(app);
          return true;
        } else if constexpr (std::is_same_v<T, input::ThreadFailed>) {
          app.status_message = item.what;
          debug_line(fmt::format("thread failed: {}\n", item.what));
          return true;
        } else {
          return false;  // keys, input failures and ticks belong to the loop
        }
      },
      in);
}

void sync_session_orders(App& app) { app.session_orders.upsert_all(app.state.orders); }

std::string position_identity(const Position& p) {
  if (p.uid) return *p.uid;
  if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
  return "";
}

std::vector<std::string> position_row_keys(const App& app) {
  std::vector<std::string> keys;
  keys.reserve(app.state.positions.size());
  for (const auto& p : app.state.positions) {
    std::string key = position_identity(p);
    if (key.empty()) key = p.symbol.value_or("");
    keys.push_back(std::move(key));
  }
  return keys;
}

bool live_account(const App& app) {
  return app.state.current_account && !app.state.current_account->paper_money.value_or(false);
}

void subscribe_symbol(App& app, const std::string& symbol, bool again) {
  if (!app.handle) return;
  const bool streaming = app.quote_arrivals.subscribed_now(symbol);
  if (!again && streaming) return;
  // Brokers keep one set of subscribed symbols: this one replaces it. Asking
  // again for a symbol that streams keeps its subscription time: TWS leaves a
  // running line as it is and sends nothing new until the price moves, so the
  // quote already here stays the one to trade from.
  if (!streaming) app.quote_arrivals.subscribed_only({symbol}, std::chrono::steady_clock::now());
  // A subscription is two blocking requests on some platforms; it runs on
  // the worker, and its result is ignored.
  send_command(app, Lane::Orders, [handle = app.handle, symbol]() -> CommandAnswer {
    (void)handle->subscribe_quotes({symbol});
    return {};
  });
}

void clamp_selections(App& app) {
  // The selection is the row's identity: whatever re-sorted or removed rows,
  // the tables show (and the keys act on) the row that was selected, or
  // nothing when it is gone.
  app.positions_selection.follow(app.positions_table, position_row_keys(app));
  app.orders_selection.follow(app.orders_table, app.session_orders);
  const std::size_t accounts = app.state.accounts.size();
  if (AccountSwitcher* switcher = app.popup.as<AccountSwitcher>();
      switcher != nullptr && accounts > 0 && switcher->selected > accounts - 1) {
    switcher->selected = accounts - 1;
  }
}

void update_active_symbol(App& app) {
  std::optional<std::string> candidate;
  if (app.focus == Focus::OrdersTable && app.orders_table.selected) {
    if (*app.orders_table.selected < app.session_orders.size())
      candidate = app.session_orders.row(*app.orders_table.selected).instrument;
  } else if (app.focus == Focus::PositionsTable && app.positions_table.selected &&
             *app.positions_table.selected < app.state.positions.size()) {
    candidate = app.state.positions[*app.positions_table.selected].symbol;
  }
  if (!candidate || candidate == app.active_symbol) return;
  debug_line(fmt::format("active symbol → {}\n", *candidate));
  subscribe_symbol(app, *candidate);
  app.active_symbol = std::move(candidate);
}

void settle_view(App& app) {
  clamp_selections(app);
  update_active_symbol(app);
}

bool advance(App& app) {
  bool changed = false;
  std::deque<Input> keys;
  for (;;) {
    Input in;
    if (app.inbox.receiver->try_recv(in) != TryRecv::Value) break;
    if (std::holds_alternative<input::Key>(in)) {
      keys.push_back(std::move(in));
      continue;
    }
    changed = apply_input(app, in) || changed;
  }
  // Keys go back, in order, for the loop (tests rarely post any).
  for (auto& key : keys) app.inbox.post(std::move(key));
  settle_view(app);
  return changed;
}

void do_disconnect(App& app) {
  debug_line("disconnecting\n");
  const auto deadline = std::chrono::steady_clock::now() + DISCONNECT_BOUND;
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  const std::uint64_t ended_generation = app.generation;
  ++app.generation;  // whatever the old session still sends is dropped
  if (app.connect_attempt) {
    debug_line(app.connect_attempt->cancel(deadline)
                   ? "connection attempt cancelled; its thread ended\n"
                   : "connection attempt did not end when cancelled; let go\n");
  }
  app.connect_attempt.reset();
  if (app.worker) app.worker->stop(left());
  app.worker.reset();
  if (std::shared_ptr<BrokerHandle> handle = std::move(app.handle)) {
    // The handle's disconnect is bounded by the connectors (the push
    // reader's join, the TWS reader's join, the link supervisor's stop, each
    // inside DISCONNECT_BOUND) but it may have to wait for a lock that a
    // command stuck on a stalled broker holds, and the screen never waits
    // past the bound. So it runs on a thread of its own that is joined when
    // it ends in time. Letting it go otherwise is safe: it owns a reference
    // to the handle and touches nothing else, and the handle's parts all
    // own what they use.
    BoundedThread closing;
    closing.start([handle] {
      try {
        handle->disconnect();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Nothing may escape a thread body; the session is over either way.
      }
    });
    if (!closing.finish(deadline)) debug_line("broker disconnect still running; let go\n");
  }
  app.handle.reset();
  if (app.forwarder) app.forwarder->stop(left());
  app.forwarder.reset();
  journal_queued_orders(app, ended_generation);
  retire_journal(app);
  app.connecting = false;
  app.broker_name.clear();
  app.state = AppState::new_state();
  app.session_orders.clear();
  app.orders_in_flight = 0;
  app.cancels_in_flight.clear();
  app.positions_table = term::TableState{};
  app.orders_table = term::TableState{};
  app.positions_selection = KeyedSelection{};
  app.orders_selection = KeyedSelection{};
  app.quote_arrivals.clear();
  app.close_holds.clear();
  app.confirm.reset();
  app.repeat.reset();
  app.active_symbol.reset();
  app.offline_orders.reset();
  app.popup.close();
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
