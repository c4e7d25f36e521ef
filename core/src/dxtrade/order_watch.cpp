// Watching orders whose fate is unknown (see order_watch.hpp).
#include "dxtrade/order_watch.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace quorell::dxtrade {

namespace {

// A platform clock a little behind ours must not hide the order.
constexpr int64_t CLOCK_SLACK_MS = 5000;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool same_text(const std::optional<std::string>& a, const std::string& b) {
  return a && lower(*a) == lower(b);
}

std::optional<std::string> order_key(const Order& order) {
  if (order.order_id && !order.order_id->empty()) return order.order_id;
  if (order.order_chain_id && !order.order_chain_id->empty()) return order.order_chain_id;
  return std::nullopt;
}

std::optional<std::string> order_symbol(const Order& order) {
  if (order.instrument) return order.instrument;
  if (order.legs && !order.legs->empty()) return order.legs->front().instrument;
  return std::nullopt;
}

// Whether a newly shown order is the one the request asked for, judged by
// what it carries when the platform does not echo the request id.
bool same_details(const WatchedOrder& w, const Order& order) {
  // An order that echoes another request id is another request's.
  if (order.client_order_id && !order.client_order_id->empty()) return false;
  if (!same_text(order.account, w.account)) return false;
  auto symbol = order_symbol(order);
  if (!symbol || *symbol != w.symbol) return false;
  if (order.created_time && *order.created_time < w.sent_ms - CLOCK_SLACK_MS) return false;
  if (w.side.empty()) return true;  // a close: the platform picks side and size
  if (!same_text(order.side, w.side)) return false;
  if (!order.quantity || std::fabs(std::fabs(*order.quantity) - w.quantity) > 1e-9) return false;
  if (w.limit_price) {
    if (!order.limit_price || std::fabs(*order.limit_price - *w.limit_price) > 1e-9) return false;
  }
  return true;
}

}  // namespace

std::string found_text(const std::string& label, const Order& order) {
  return fmt::format("{}: {}{}", label, FOUND_PREFIX, lower(order.status.value_or("unknown")));
}

OrderWatch::OrderWatch(std::chrono::milliseconds give_up) : give_up_(give_up) {}

uint64_t OrderWatch::begin(WatchedOrder order) {
  std::lock_guard lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  Entry entry;
  entry.order = std::move(order);
  // Until its answer comes the entry only waits to be settled; one whose
  // caller never came back is dropped long after any answer time-out.
  entry.give_up_at = std::chrono::steady_clock::now() + 4 * give_up_;
  entries_.emplace(ticket, std::move(entry));
  return ticket;
}

void OrderWatch::settle(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

std::optional<std::string> OrderWatch::unknown(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.found) {
    auto text = std::move(it->second.found);
    entries_.erase(it);
    return text;
  }
  it->second.unknown = true;
  // The platform gets the whole span from now: the answer may have taken
  // most of the order's time already.
  it->second.give_up_at = std::chrono::steady_clock::now() + give_up_;
  return std::nullopt;
}

size_t OrderWatch::watching() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void OrderWatch::match(const std::vector<Order>& orders) {
  for (const Order& order : orders) {
    const auto key = order_key(order);
    const bool new_order = key && seen_.count(*key) == 0;
    for (auto& [ticket, entry] : entries_) {
      if (entry.found) continue;
      const bool echoed = order.client_order_id && *order.client_order_id == entry.order.request_id;
      if (echoed || (new_order && same_details(entry.order, order))) {
        entry.found = found_text(entry.order.label, order);
        break;  // one order answers one request
      }
    }
    if (key) seen_.insert(*key);
  }
}

void OrderWatch::observe(std::vector<BrokerEvent>& events,
                         std::chrono::steady_clock::time_point now) {
  std::vector<BrokerEvent> outcomes;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : events) {
      if (const auto* orders = std::get_if<event::Orders>(&e)) match(orders->orders);
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = it->second;
      if (entry.unknown && entry.found) {
        outcomes.emplace_back(event::Notice{*entry.found});
        it = entries_.erase(it);
      } else if (now >= entry.give_up_at) {
        if (entry.unknown) {
          outcomes.emplace_back(
              event::Notice{fmt::format("{}: {}", entry.order.label, NOT_AT_PLATFORM)});
        }
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& o : outcomes) events.push_back(std::move(o));
}

}  // namespace quorell::dxtrade
