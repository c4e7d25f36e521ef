// The IBKR connect step (see connect.hpp).
#include "ibkr/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "diagnostics.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/streamer.hpp"
#include "ibkr/types.hpp"
#include "try.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

namespace {

// TWS may first show the user a dialog to accept the connection.
constexpr std::chrono::seconds CONNECT_TIMEOUT{20};
constexpr std::chrono::seconds ACCOUNTS_TIMEOUT{10};
constexpr std::chrono::seconds IDS_TIMEOUT{10};
// TWS's code for "the client id is already in use".
constexpr int CLIENT_ID_IN_USE = 326;

std::string connect_hint(const std::string& t) {
  if (t.find("fill whole buffer") != std::string::npos ||
      t.find("connection reset") != std::string::npos) {
    return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
           "failed). Check that TWS is running and API connections are enabled.";
  }
  if (t.find("Connection refused") != std::string::npos ||
      t.find("No connection") != std::string::npos) {
    return " — is TWS/Gateway running and accepting API connections?";
  }
  return "";
}

// Watches a connect attempt's cancel flag while the attempt talks to TWS;
// when it turns true the connection is closed, so every wait on TWS ends.
// The watching thread ends with the watch.
class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<const std::atomic<bool>> cancel, std::shared_ptr<tws::Client> client)
      : cancel_(std::move(cancel)) {
    if (!cancel_) return;
    thread_ = std::thread([this, client = std::move(client)] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (cancel_->load()) {
          fired_ = true;
          lock.unlock();
          client->close();
          return;
        }
        wake_.wait_for(lock, tws::CONNECT_CANCEL_POLL);
      }
    });
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the cancel closed the connection.
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_ || (cancel_ && cancel_->load());
  }

 private:
  std::shared_ptr<const std::atomic<bool>> cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<tws::Client>> open_connection(
    const std::string& address, int32_t base, int32_t& client_id, int32_t attempts,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  for (int32_t attempt = 0;; ++attempt) {
    client_id = base + attempt;
    diag_always(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, client_id));
    auto opened = tws::parse_address(address, client_id).and_then([&cancel](tws::ConnectOptions o) {
      o.timeout = CONNECT_TIMEOUT;
      o.cancel = cancel;
      o.diagnostic = diag_always;
      return tws::Client::connect(o);
    });
    if (opened) return *opened;
    // Only TWS's own word that the id is taken moves to another id.
    if (opened.error().code == CLIENT_ID_IN_USE && attempt + 1 < attempts &&
        !(cancel && cancel->load())) {
      diag_always(fmt::format("[ibkr] client id {} is in use at TWS; trying {}\n", client_id,
                              client_id + 1));
      continue;
    }
    const std::string& t = opened.error().text;
    return fail(
        Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                  address, client_id, t, connect_hint(t))));
  }
}

Result<BrokerSession> connect(const Config& config, std::shared_ptr<OrderBook> book,
                              std::shared_ptr<const std::atomic<bool>> cancel) {
  const IbkrSettings& settings = config.broker.settings_of<IbkrSettings>();
  const std::string address = settings.gateway_address.value_or("127.0.0.1:4002");
  // Every connect uses the configured id, so orders placed under it on an
  // earlier connection stay ours to follow and cancel.
  const int32_t base = book ? book->client_id() : settings.client_id.value_or(2001);
  int32_t client_id = base;
  std::shared_ptr<tws::Client> client =
      QUORELL_TRY(open_connection(address, base, client_id, book ? 1 : CLIENT_ID_ATTEMPTS, cancel));
  // A cancel closes the connection, which ends whichever step waits on TWS.
  CancelWatch watch(cancel, client);
  diag_always(
      fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

  // From here every failure return releases the connection, which closes it.
  auto managed = client->request_managed_accounts(ACCOUNTS_TIMEOUT);
  if (!managed) {
    return fail(
        Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().text)));
  }
  if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS"));

  std::string selected = managed->front();
  if (config.account.id) {
    // A configured account TWS does not manage is a mistake to show, not to
    // replace silently with another account.
    if (std::find(managed->begin(), managed->end(), *config.account.id) == managed->end()) {
      std::string listed;
      for (const auto& id : *managed) listed += (listed.empty() ? "" : ", ") + id;
      return fail(Error::config(fmt::format(
          "Account {} is not among the accounts TWS manages: {}", *config.account.id, listed)));
    }
    selected = *config.account.id;
  }

  // The next order id starts above every id TWS has seen for this client
  // id: its answer to reqIds now, raised by our orders it reports below.
  const bool reconnect = book != nullptr;
  if (!book) book = std::make_shared<OrderBook>(client_id);
  auto next_id = client->request_ids(IDS_TIMEOUT);
  if (!next_id) {
    return fail(Error::config(fmt::format("Failed to get order ids: {}", next_id.error().text)));
  }
  book->ids().start_at(*next_id);
  auto position_requests = std::make_shared<PositionRequests>();

  event::Accounts accounts;
  for (const auto& id : *managed) accounts.accounts.push_back(account_from_ibkr(id));
  accounts.current = account_from_ibkr(selected);
  AppState state = AppState::new_state();
  state.apply(std::move(accounts));

  if (!config.account.allow_live && state.current_account &&
      !state.current_account->paper_money.value_or(false)) {
    return fail(
        Error::live_account_guard(state.current_account->id, state.current_account->paper_money));
  }

  auto positions = fetch_positions(*client, *position_requests, selected);
  if (positions && !positions->empty()) {
    state.apply(event::Positions{selected, std::move(*positions)});
  }
  // A reconnect also learns what became of the orders that ended while
  // the link was down: TWS lists only the ones still open.
  auto orders = reconnect ? fetch_orders_after_gap(*client, *book)
                          : fetch_open_orders(*client, *book);
  if (orders) {
    // Every account's orders are read (and keyed); the state holds the selected one's.
    std::vector<Order> mine;
    for (auto& order : *orders) {
      if (!order.account || order.account->empty() || *order.account == selected) {
        mine.push_back(std::move(order));
      }
    }
    if (!mine.empty()) state.apply(event::Orders{selected, std::move(mine)});
  }
  auto metrics = fetch_account_summary(*client, selected);
  if (metrics) state.apply(event::AccountMetrics{selected, *metrics});

  auto order_updates = client->subscribe_order_updates();
  if (!order_updates) {
    return fail(Error::config(
        fmt::format("Failed to start order update stream: {}", order_updates.error().text)));
  }
  auto pnl = client->request_pnl(selected, "");
  if (!pnl) {
    return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text)));
  }

  if (watch.fired()) return fail(Error::config("Disconnected while connecting to TWS"));
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, client, selected, book, position_requests);
  handle->set_guards(trading::guard_limits(config.trading));
  if (client_id != base) {
    handle->send_event(event::Notice{fmt::format(
        "Client id {} is in use at TWS: connected as {}; orders placed under {} cannot be "
        "cancelled from here",
        base, client_id, base)});
  }
  BrokerSession session;
  session.state = std::move(state);
  session.handle = handle;
  session.streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl),
                                                    handle, shutdown, metrics);
  return session;
}

std::shared_ptr<OrderBook> order_book_of(const BrokerSession& session) {
  const auto* connection = dynamic_cast<const IbkrHandle*>(session.handle.get());
  return connection ? connection->shared_book() : nullptr;
}

}  // namespace quorell::ibkr
