// The TWS link monitor (see link.hpp).
#include "ibkr/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"

namespace quorell::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

long long whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What the monitor knows; the link's status follows from it.
struct LinkFacts {
  std::optional<std::string> ib_lost;     // the notice that said so
  std::optional<std::string> farm_down;   // the notice that said so
  std::optional<std::string> unanswered;  // the probe that went unanswered
};

event::Link status_of(const LinkFacts& facts) {
  event::Link link;
  if (facts.ib_lost) {
    link.status = event::LinkStatus::Stale;
    link.reason = *facts.ib_lost;
  } else if (facts.unanswered) {
    link.status = event::LinkStatus::Stale;
    link.reason = *facts.unanswered;
  } else if (facts.farm_down) {
    link.status = event::LinkStatus::Stale;
    link.reason = *facts.farm_down;
  }
  return link;
}

// After 1101 TWS has dropped every market-data line and request of this
// client: ask again, and send what comes back as ordinary events.
bool request_again(const std::shared_ptr<IbkrHandle>& handle, Sender<BrokerEvent>& events) {
  auto symbols = handle->quoted_symbols();
  if (!symbols.empty()) {
    // Dropping the lines first makes subscribe_quotes open fresh requests.
    (void)handle->subscribe_quotes({});
    (void)handle->subscribe_quotes(symbols);
  }
  auto client = handle->client();
  if (!client) return true;
  const std::string account = handle->account_id();
  if (auto positions = handle->positions_of(**client, account)) {
    if (!events.send(event::Positions{account, std::move(*positions)})) return false;
  }
  // Every account's orders are read (and keyed by the connection's book);
  // the screen's account gets its own.
  if (auto orders = fetch_orders_after_gap(**client, handle->book())) {
    std::vector<Order> mine;
    for (auto& order : *orders) {
      if (!order.account || order.account->empty() || *order.account == account) {
        mine.push_back(std::move(order));
      }
    }
    if (!mine.empty() && !events.send(event::Orders{account, std::move(mine)})) return false;
  }
  if (auto metrics = fetch_account_summary(**client, account)) {
    if (!events.send(event::AccountMetrics{account, std::move(*metrics)})) return false;
  }
  return true;
}

std::string notice_text(const tws::ErrorMessage& e) {
  return fmt::format("TWS {}: {}", e.code, e.message);
}

void monitor(const std::shared_ptr<IbkrHandle>& handle, tws::Subscription notices,
             Sender<BrokerEvent> events, const LinkTimings& timings) {
  LinkFacts facts;
  event::Link shown;  // CONNECTED: the supervisor announced it
  std::optional<Clock::time_point> probe_sent;
  std::chrono::milliseconds wait = timings.tick;
  for (;;) {
    if (handle->shutdown_flag()->load()) return;
    tws::Incoming message;
    auto poll = notices.next(message, wait);
    if (poll == tws::Poll::Ended) {
      auto why = notices.end_reason();
      if (handle->shutdown_flag()->load()) return;
      event::Link gone;
      gone.status = event::LinkStatus::Disconnected;
      gone.reason = why ? why->text : std::string("TWS closed the connection");
      gone.since_ms = epoch_now_ms();
      events.send(std::move(gone));
      return;
    }
    if (poll == tws::Poll::Message) {
      if (const auto* e = std::get_if<tws::ErrorMessage>(&message)) {
        switch (notice_effect(e->code)) {
          case NoticeEffect::IbLost:
            facts.ib_lost = notice_text(*e);
            break;
          case NoticeEffect::RestoredLost:
            facts.ib_lost.reset();
            if (!request_again(handle, events)) return;
            break;
          case NoticeEffect::RestoredKept:
            facts.ib_lost.reset();
            break;
          case NoticeEffect::QuoteFarmDown:
            facts.farm_down = notice_text(*e);
            break;
          case NoticeEffect::QuoteFarmUp:
            facts.farm_down.reset();
            break;
          case NoticeEffect::None:
            break;
        }
      }
    }

    auto client = handle->client();
    if (!client) return;  // disconnect() took the connection: nothing to report
    const auto now = Clock::now();
    const auto last = (*client)->last_received();
    const auto silent_for = now - last;
    if (probe_sent && last >= *probe_sent) {
      probe_sent.reset();
      facts.unanswered.reset();
    }
    if (silent_for >= timings.dead) {
      event::Link gone;
      gone.status = event::LinkStatus::Disconnected;
      gone.reason = fmt::format("TWS silent for {} s", whole_seconds(silent_for));
      gone.since_ms = epoch_now_ms();
      (*client)->close();
      events.send(std::move(gone));
      return;
    }
    if (!probe_sent && silent_for >= timings.quiet) {
      probe_sent = now;
      // A send that fails ends the connection; the notices then end too.
      (void)(*client)->request_current_time();
    }
    if (probe_sent && now - *probe_sent >= timings.answer) {
      facts.unanswered = "TWS does not answer";
    }
    client->reset();
    wait = monitor_sleep(timings, silent_for,
                         probe_sent ? std::optional(now - *probe_sent) : std::nullopt,
                         facts.unanswered.has_value());

    event::Link next = status_of(facts);
    if (next.status != shown.status || next.reason != shown.reason) {
      next.since_ms = epoch_now_ms();
      shown = next;
      if (!events.send(std::move(next))) return;
    }
  }
}

}  // namespace

// Traffic while it sleeps only moves those times later, so none is missed;
// while the link shows STALE it looks every tick, so the probe's answer
// clears it at once. A quiet, healthy link thus costs a wake-up per probe.
std::chrono::milliseconds monitor_sleep(const LinkTimings& timings,
                                        std::chrono::steady_clock::duration silent_for,
                                        std::optional<std::chrono::steady_clock::duration> probe_age,
                                        bool unanswered) {
  using Duration = std::chrono::steady_clock::duration;
  if (unanswered) return timings.tick;
  Duration until = timings.dead - silent_for;
  if (!probe_age) until = std::min<Duration>(until, timings.quiet - silent_for);
  if (probe_age) until = std::min<Duration>(until, timings.answer - *probe_age);
  return std::max(timings.tick, std::chrono::ceil<std::chrono::milliseconds>(until));
}

NoticeEffect notice_effect(int code) {
  switch (code) {
    case 1100:
    case 2110:
      return NoticeEffect::IbLost;
    case 1101:
      return NoticeEffect::RestoredLost;
    case 1102:
      return NoticeEffect::RestoredKept;
    case 2103:
      return NoticeEffect::QuoteFarmDown;
    case 2104:
      return NoticeEffect::QuoteFarmUp;
    default:
      return NoticeEffect::None;
  }
}

Result<void> start_link_monitor(std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events,
                                LinkTimings timings) {
  auto client = handle->client();
  if (!client) return fail(client.error());
  auto notices = (*client)->subscribe_errors();
  client->reset();
  if (!notices) {
    return fail(Error::config("Cannot watch the TWS link: " + notices.error().text));
  }
  // Not joined: it reads no socket, only the connection's error
  // subscription, which ends when disconnect() closes the connection; it
  // owns its share of the handle.
  try {
    std::thread([handle = std::move(handle), notices = std::move(*notices),
                 events = std::move(events), timings]() mutable {
      monitor(handle, std::move(notices), std::move(events), timings);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::config(std::string("Cannot start the TWS link monitor: ") + e.what()));
  }
  return {};
}

}  // namespace quorell::ibkr
