// The IBKR streamer's threads (see streamer.hpp).
#include "ibkr/streamer.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <thread>

#include "diagnostics.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/link.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/types.hpp"

namespace quorell::ibkr {

namespace {

// The P&L thread wakes this often while no update comes, to follow an
// account switch, to see the stop flag and to keep the balance cadence.
constexpr std::chrono::seconds PNL_WAKE{1};
constexpr int POSITION_POLL_TICKS = 10;
// After a fill the balances are read again, but not more often than this.
constexpr std::chrono::seconds FILL_SETTLE{2};

// The metrics shown for one account: the balances of its last good
// summary and the P&L of its last update. A part that fails or has not come
// keeps what the other part and the last good value give.
struct MetricsParts {
  std::optional<AccountMetrics> summary;
  std::optional<tws::Pnl> pnl;

  AccountMetrics compose() const {
    if (pnl) return compose_metrics(*pnl, summary);
    return summary.value_or(AccountMetrics{});
  }
};

void pnl_loop(Sender<BrokerEvent> sender, tws::Subscription pnl,
              const std::shared_ptr<IbkrHandle>& handle, std::optional<AccountMetrics> balances) {
  std::string account = handle->account_id();
  MetricsParts parts;
  parts.summary = std::move(balances);
  // Connect has just read a summary: the first refresh comes one period on.
  auto next_summary = std::chrono::steady_clock::now() + BALANCE_PERIOD;
  auto refresh_summary = [&](tws::Client& client) -> bool {
    next_summary = std::chrono::steady_clock::now() + BALANCE_PERIOD;
    auto summary = fetch_account_summary(client, account);
    if (!summary) return true;  // a failed summary keeps the last balances
    parts.summary = std::move(summary);
    return sender.send(event::AccountMetrics{account, parts.compose()});
  };
  for (;;) {
    // Metrics follow the account on screen: after a switch the P&L request
    // moves to the new account and its balances are read at once.
    if (std::string now = handle->account_id(); now != account) {
      auto client = handle->client();
      if (!client) break;
      auto fresh = (*client)->request_pnl(now, "");
      if (!fresh) break;
      pnl = std::move(*fresh);  // releasing the old request cancels it
      account = now;
      parts = MetricsParts{};
      if (!refresh_summary(**client)) break;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool settled = now >= next_summary - BALANCE_PERIOD + FILL_SETTLE;
    if (now >= next_summary || (settled && handle->take_balances_stale())) {
      auto client = handle->client();
      if (!client) break;
      if (!refresh_summary(**client)) break;
    }
    tws::Incoming m;
    auto poll = pnl.next(m, PNL_WAKE);
    if (poll == tws::Poll::Ended) break;
    if (poll == tws::Poll::Empty) {
      if (handle->shutdown_flag()->load()) break;
      continue;
    }
    if (auto* e = std::get_if<tws::ErrorMessage>(&m)) {
      if (tws::is_warning_code(e->code)) continue;
      break;
    }
    auto* update = std::get_if<tws::Pnl>(&m);
    if (!update) continue;
    // A P&L update costs nothing at TWS: the balances come on their own cadence.
    parts.pnl = *update;
    if (!sender.send(event::AccountMetrics{account, parts.compose()})) break;
  }
  {
    // Released before the exit line: TWS gets cancelPnL if the connection is open.
    tws::Subscription released(std::move(pnl));
  }
  diag_always("[ibkr] P&L stream thread exited\n");
}

void position_loop(Sender<BrokerEvent>& sender, const std::shared_ptr<IbkrHandle>& handle,
                   const std::shared_ptr<std::atomic<bool>>& shutdown) {
  for (;;) {
    for (int tick = 0; tick < POSITION_POLL_TICKS; ++tick) {
      if (shutdown->load()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto client = handle->client();
    if (!client) return;
    std::string account = handle->account_id();
    auto positions = handle->positions_of(**client, account);
    // A failed or unfinished poll keeps the last positions on screen.
    if (!positions) continue;
    if (!sender.send(event::Positions{account, std::move(*positions)})) return;
  }
}

// Orders travel under their own account, so the state files them where
// they belong and the screen shows only the current account's.
bool send_order(Sender<BrokerEvent>& sender, const IbkrHandle& handle, Order order) {
  std::string account = order.account && !order.account->empty() ? *order.account
                                                                   : handle.account_id();
  return sender.send(event::Orders{std::move(account), {std::move(order)}});
}

}  // namespace

void stream_order_updates(tws::Subscription& subscription, Sender<BrokerEvent>& sender,
                          IbkrHandle& handle, const std::atomic<bool>& shutdown) {
  OrderBook& book = handle.book();
  for (;;) {
    if (shutdown.load()) return;
    tws::Incoming m;
    // No time-out: a quiet account costs no wake-ups. disconnect() sets the
    // flag and then closes the connection, which ends the subscription.
    if (subscription.next(m) == tws::Poll::Ended) return;
    if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
      if (s->filled && *s->filled > 0) handle.mark_balances_stale();
      if (auto order = book.on_status(*s)) {
        if (!send_order(sender, handle, std::move(*order))) return;
      }
    } else if (auto* d = std::get_if<tws::OpenOrder>(&m)) {
      if (auto order = book.on_open_order(*d)) {
        if (!send_order(sender, handle, std::move(*order))) return;
      }
    } else if (auto* e = std::get_if<tws::ErrorMessage>(&m)) {
      // TWS rejects many orders with an error alone: it reaches the order's
      // row, the journal and the status line.
      auto outcome = book.on_error(*e);
      if (!outcome.order && outcome.notice.empty()) {
        diag_always(fmt::format("[ibkr] TWS error for id {}: {}\n", e->id, tws_error_text(*e)));
      }
      if (outcome.order && !send_order(sender, handle, std::move(*outcome.order))) return;
      if (!outcome.notice.empty() && !sender.send(event::Notice{outcome.notice})) return;
    }
    // execDetails and commissionReport are read and dropped.
  }
}

Result<StartedStream> IbkrStreamer::start() && {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  handle_->set_event_sender(sender);
  if (auto watched = start_link_monitor(handle_, sender); !watched) {
    diag_always(fmt::format("[ibkr] {}\n", watched.error().text()));
  }
  auto body = [sender = sender, orders = std::move(order_updates_), pnl = std::move(pnl_updates_),
               handle = handle_, shutdown = shutdown_, balances = balances_]() mutable {
    try {
      std::thread([sender, orders = std::move(orders), handle, shutdown]() mutable {
        stream_order_updates(orders, sender, *handle, *shutdown);
        diag_always("[ibkr] order stream thread exited\n");
      }).detach();
      std::thread(pnl_loop, sender, std::move(pnl), handle, balances).detach();
    } catch (const std::system_error& e) {
      diag_always(fmt::format("[ibkr] cannot start a stream thread: {}\n", e.what()));
    }
    position_loop(sender, handle, shutdown);
    diag_always("[ibkr] position polling thread exited\n");
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(Error::config(std::string("Cannot start the IBKR streamer: ") + e.what()));
  }
  return StartedStream{std::move(receiver)};
}

}  // namespace quorell::ibkr
