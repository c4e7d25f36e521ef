// The one-shot reads of account data (see account_data.hpp).
#include "ibkr/account_data.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "ibkr/types.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

namespace {

// Reads a subscription until its end, its failure or the deadline, handing
// each message to take. take returns false to stop early.
template <typename Take>
void read_until_end(tws::Subscription& sub, Take take) {
  auto deadline = std::chrono::steady_clock::now() + FETCH_TIMEOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    tws::Incoming m;
    if (sub.next(m, left) != tws::Poll::Message) return;
    if (!take(m)) return;
  }
}

}  // namespace

std::string tws_error_text(const tws::ErrorMessage& e) {
  return fmt::format("TWS error {}: {}", e.code, e.message);
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account) {
  auto sub = client.request_account_summary("All", ACCOUNT_SUMMARY_TAGS);
  if (!sub) return std::nullopt;
  std::map<std::string, double> values;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* row = std::get_if<tws::AccountSummary>(&m)) {
      if (row->account == account) {
        if (auto v = tws::parse_real(row->value)) values[row->tag] = *v;
      }
      return true;
    }
    if (std::holds_alternative<tws::AccountSummaryEnd>(m)) return false;
    if (auto* e = std::get_if<tws::ErrorMessage>(&m)) return tws::is_warning_code(e->code);
    return true;
  });
  return metrics_from_summary(values);
}

Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account) {
  auto sub = client.request_positions();
  if (!sub) {
    std::fprintf(stderr, "[ibkr] failed to fetch positions: %s\n", sub.error().text.c_str());
    return fail(Error::config(fmt::format("Failed to fetch positions: {}", sub.error().text)));
  }
  std::vector<Position> positions;
  bool complete = false;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* row = std::get_if<tws::PositionData>(&m)) {
      if (auto p = position_from_ibkr(*row, account)) positions.push_back(std::move(*p));
      return true;
    }
    complete = std::holds_alternative<tws::PositionEnd>(m);
    return !complete;
  });
  // A connection that ended before the end marker left a partial list,
  // which must not pass for the account's positions.
  if (auto why = sub->end_reason(); !complete && why) {
    std::fprintf(stderr, "[ibkr] failed to fetch positions: %s\n", why->text.c_str());
    return fail(Error::config(fmt::format("Failed to fetch positions: {}", why->text)));
  }
  return positions;
}

Result<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  auto sub = client.request_all_open_orders();
  if (!sub) {
    std::fprintf(stderr, "[ibkr] failed to fetch open orders: %s\n", sub.error().text.c_str());
    return fail(Error::config(fmt::format("Failed to fetch open orders: {}", sub.error().text)));
  }
  std::map<int, tws::OrderStatus> statuses;
  std::vector<Order> orders;
  bool complete = false;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
      statuses[s->order_id] = *s;
    } else if (auto* d = std::get_if<tws::OpenOrder>(&m)) {
      auto it = statuses.find(d->order_id);
      orders.push_back(order_from_ibkr(*d, it == statuses.end() ? nullptr : &it->second));
    } else if (std::holds_alternative<tws::OpenOrderEnd>(m)) {
      complete = true;
      return false;
    }
    return true;
  });
  if (auto why = sub->end_reason(); !complete && why) {
    std::fprintf(stderr, "[ibkr] failed to fetch open orders: %s\n", why->text.c_str());
    return fail(Error::config(fmt::format("Failed to fetch open orders: {}", why->text)));
  }
  return orders;
}

}  // namespace quorell::ibkr
