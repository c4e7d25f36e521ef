// The IBKR streamer's threads (see streamer.hpp).
#include "ibkr/streamer.hpp"

#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "ibkr/account_data.hpp"
#include "ibkr/link.hpp"
#include "ibkr/types.hpp"

namespace quorell::ibkr {

namespace {

constexpr std::chrono::milliseconds ORDER_IDLE_SLEEP{100};
// The P&L thread wakes this often while no update comes, to follow an
// account switch and to see the stop flag.
constexpr std::chrono::seconds PNL_WAKE{1};
constexpr int POSITION_POLL_TICKS = 10;

void pnl_loop(Sender<BrokerEvent> sender, tws::Subscription pnl,
              const std::shared_ptr<IbkrHandle>& handle) {
  std::string account = handle->account_id();
  for (;;) {
    // Metrics follow the account on screen: after a switch the P&L request
    // moves to the new account and its summary is sent at once.
    if (std::string now = handle->account_id(); now != account) {
      auto client = handle->client();
      if (!client) break;
      auto fresh = (*client)->request_pnl(now, "");
      if (!fresh) break;
      pnl = std::move(*fresh);  // releasing the old request cancels it
      account = now;
      if (auto summary = fetch_account_summary(**client, account)) {
        if (!sender.send(event::AccountMetrics{account, *summary})) break;
      }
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
    auto client = handle->client();
    if (!client) break;
    auto summary = fetch_account_summary(**client, account);
    client->reset();
    if (!sender.send(event::AccountMetrics{account, compose_metrics(*update, summary)})) break;
  }
  {
    // Released before the exit line: TWS gets cancelPnL if the connection is open.
    tws::Subscription released(std::move(pnl));
  }
  std::fprintf(stderr, "[ibkr] P&L stream thread exited\n");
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
    auto positions = fetch_positions(**client, account);
    // A failed poll (TWS gone) keeps the last positions on screen.
    if (!positions) continue;
    if (!sender.send(event::Positions{account, std::move(*positions)})) return;
  }
}

}  // namespace

void stream_order_updates(tws::Subscription& subscription, Sender<BrokerEvent>& sender,
                          const IbkrHandle& handle, const std::atomic<bool>& shutdown) {
  std::map<int, tws::OrderStatus> statuses;
  std::map<int, tws::OpenOrder> open_orders;
  for (;;) {
    if (shutdown.load()) return;
    tws::Incoming m;
    auto poll = subscription.try_next(m);
    if (poll == tws::Poll::Ended) return;
    if (poll == tws::Poll::Empty) {
      std::this_thread::sleep_for(ORDER_IDLE_SLEEP);
      continue;
    }
    const std::string account = handle.account_id();
    if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
      statuses[s->order_id] = *s;
      auto it = open_orders.find(s->order_id);
      if (it != open_orders.end()) {
        if (!sender.send(event::Orders{account, {order_from_ibkr(it->second, s)}})) return;
      }
    } else if (auto* d = std::get_if<tws::OpenOrder>(&m)) {
      open_orders[d->order_id] = *d;
      auto st = statuses.find(d->order_id);
      Order order = order_from_ibkr(*d, st == statuses.end() ? nullptr : &st->second);
      if (!sender.send(event::Orders{account, {std::move(order)}})) return;
    }
    // execDetails, commissionReport and errors are read and dropped.
  }
}

Result<StartedStream> IbkrStreamer::start() && {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  handle_->set_event_sender(sender);
  if (auto watched = start_link_monitor(handle_, sender); !watched) {
    std::fprintf(stderr, "[ibkr] %s\n", watched.error().text().c_str());
  }
  auto body = [sender = sender, orders = std::move(order_updates_), pnl = std::move(pnl_updates_),
               handle = handle_, shutdown = shutdown_]() mutable {
    try {
      std::thread([sender, orders = std::move(orders), handle, shutdown]() mutable {
        stream_order_updates(orders, sender, *handle, *shutdown);
        std::fprintf(stderr, "[ibkr] order stream thread exited\n");
      }).detach();
      std::thread(pnl_loop, sender, std::move(pnl), handle).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[ibkr] cannot start a stream thread: %s\n", e.what());
    }
    position_loop(sender, handle, shutdown);
    std::fprintf(stderr, "[ibkr] position polling thread exited\n");
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(Error::config(std::string("Cannot start the IBKR streamer: ") + e.what()));
  }
  return StartedStream{std::move(receiver)};
}

}  // namespace quorell::ibkr
