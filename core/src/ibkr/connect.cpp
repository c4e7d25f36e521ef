// The IBKR connect step (see connect.hpp).
#include "ibkr/connect.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/streamer.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

std::atomic<int32_t> CLIENT_ID_OFFSET{0};

namespace {

// TWS may first show the user a dialog to accept the connection.
constexpr std::chrono::seconds CONNECT_TIMEOUT{20};
constexpr std::chrono::seconds ACCOUNTS_TIMEOUT{10};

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

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
  const int32_t base = config.broker.client_id.value_or(2001);
  const int32_t client_id = base + CLIENT_ID_OFFSET.fetch_add(1);
  std::fprintf(stderr, "[ibkr] connecting to %s with client_id=%d\n", address.c_str(), client_id);

  auto opened = tws::parse_address(address, client_id).and_then([](tws::ConnectOptions o) {
    o.timeout = CONNECT_TIMEOUT;
    return tws::Client::connect(o);
  });
  if (!opened) {
    const std::string& t = opened.error().text;
    return fail(
        Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                  address, client_id, t, connect_hint(t))));
  }
  std::shared_ptr<tws::Client> client = *opened;
  std::fprintf(stderr, "[ibkr] connected successfully (server_version=%d)\n",
               client->server_version());

  // From here every failure return releases the connection, which closes it.
  auto managed = client->request_managed_accounts(ACCOUNTS_TIMEOUT);
  if (!managed) {
    return fail(
        Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().text)));
  }
  if (managed->empty()) return fail(Error::config("No managed accounts returned by TWS"));

  std::string selected = managed->front();
  if (config.account.id) {
    for (const auto& id : *managed) {
      if (id == *config.account.id) selected = id;
    }
  }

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

  auto positions = fetch_positions(*client, selected);
  if (positions && !positions->empty()) {
    state.apply(event::Positions{selected, std::move(*positions)});
  }
  auto orders = fetch_open_orders(*client);
  if (orders && !orders->empty()) state.apply(event::Orders{selected, std::move(*orders)});
  if (auto metrics = fetch_account_summary(*client, selected)) {
    state.apply(event::AccountMetrics{selected, *metrics});
  }

  auto order_updates = client->subscribe_order_updates();
  if (!order_updates) {
    return fail(Error::config(
        fmt::format("Failed to start order update stream: {}", order_updates.error().text)));
  }
  auto pnl = client->request_pnl(selected, "");
  if (!pnl) {
    return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text)));
  }

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, client, selected);
  handle->set_guards(trading::guard_limits(config.trading));
  BrokerSession session;
  session.state = std::move(state);
  session.handle = handle;
  session.streamer =
      std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), handle, shutdown);
  return session;
}

}  // namespace quorell::ibkr
