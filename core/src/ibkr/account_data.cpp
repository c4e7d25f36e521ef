// The one-shot reads of account data (see account_data.hpp).
#include "ibkr/account_data.hpp"

#include <fmt/format.h>

#include <map>

#include "diagnostics.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/types.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

namespace {

// Reads a subscription until its end, its failure or the deadline, handing
// each message to take. take returns false to stop early.
template <typename Take>
void read_until_end(tws::Subscription& sub, Take take) {
  // One deadline covers the whole read, so a steady flow of messages cannot extend it; each wait
  // gets only the time left.
  auto deadline = std::chrono::steady_clock::now() + FETCH_TIMEOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    tws::Incoming m;
    // A time-out and an ended subscription both return silently, so a caller that must know
    // whether the list was complete has to record the end message itself.
    if (sub.next(m, left) != tws::Poll::Message) return;
    if (!take(m)) return;
  }
}

}  // namespace

std::string tws_error_text(const tws::ErrorMessage& e) {
  return fmt::format("TWS error {}: {}", e.code, e.message);
}

// Asks for the summary of all accounts and keeps the rows of the one wanted. Whatever was gathered
// is converted even when the read stops on an error or the deadline; nullopt comes directly from
// here only when the request itself fails.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account) {
  auto sub = client.request_account_summary("All", ACCOUNT_SUMMARY_TAGS);
  if (!sub) return std::nullopt;
  std::map<std::string, double> values;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* row = std::get_if<tws::AccountSummary>(&m)) {
      if (row->account == account) {
        // A value that does not parse leaves its tag out instead of storing a zero; a repeated tag
        // keeps the last value.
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

// Lets one caller read the list while callers arriving meanwhile wait for that result. running_,
// generation_ and last_ are touched only under mutex_.
Result<std::vector<tws::PositionData>> PositionRequests::fetch(tws::Client& client) {
  std::unique_lock lock(mutex_);
  if (running_) {
    // Share the list already being read rather than start a second one.
    const uint64_t waited_for = generation_;
    // Waits for the generation to change, not for running_ to clear, because another caller may
    // have set running_ again before this one wakes. The extra five seconds let the running read
    // reach its own deadline and publish its failure first.
    const bool finished = done_.wait_for(lock, FETCH_TIMEOUT + std::chrono::seconds(5),
                                         [&] { return generation_ != waited_for; });
    if (finished && last_) return *last_;
    return fail(Error::config("TWS did not finish the position list in time"));
  }
  running_ = true;
  // Released during the read so that other callers can get in and wait. A return added before the
  // lock is taken again would leave running_ set, and later callers would only wait.
  lock.unlock();

  Result<std::vector<tws::PositionData>> result = std::vector<tws::PositionData>{};
  auto sub = client.request_positions();
  if (!sub) {
    result = fail(Error::config(sub.error().text));
  } else {
    bool complete = false;
    read_until_end(*sub, [&](const tws::Incoming& m) {
      if (auto* row = std::get_if<tws::PositionData>(&m)) {
        result->push_back(*row);
        return true;
      }
      // Any message that is not a row ends the read, but only PositionEnd marks the list complete;
      // otherwise the rows gathered so far are replaced by an error below.
      complete = std::holds_alternative<tws::PositionEnd>(m);
      return !complete;
    });
    if (!complete) {
      auto why = sub->end_reason();
      result = fail(Error::config(
          why ? why->text
              : fmt::format("TWS did not finish the position list within {} s",
                            FETCH_TIMEOUT.count())));
    }
  }

  lock.lock();
  running_ = false;
  // The new generation and its result are set under one lock, so a woken waiter finds both.
  // Failures are published too.
  ++generation_;
  last_ = result;
  done_.notify_all();
  return result;
}

Result<std::vector<Position>> fetch_positions(tws::Client& client, PositionRequests& requests,
                                              const std::string& account) {
  auto rows = requests.fetch(client);
  if (!rows) {
    diag_always(fmt::format("[ibkr] failed to fetch positions: {}\n", rows.error().text()));
    return fail(Error::config(fmt::format("Failed to fetch positions: {}", rows.error().text())));
  }
  std::vector<Position> positions;
  for (const auto& row : *rows) {
    // The shared list is unfiltered, so callers asking for different accounts can use the same
    // read; rows that yield no position for this account are left out.
    if (auto p = position_from_ibkr(row, account)) positions.push_back(std::move(*p));
  }
  return positions;
}

Result<std::vector<Order>> fetch_open_orders(tws::Client& client, OrderBook& book) {
  auto sub = client.request_all_open_orders();
  if (!sub) {
    diag_always(fmt::format("[ibkr] failed to fetch open orders: {}\n", sub.error().text));
    return fail(Error::config(fmt::format("Failed to fetch open orders: {}", sub.error().text)));
  }
  std::vector<Order> orders;
  bool complete = false;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* s = std::get_if<tws::OrderStatus>(&m)) {
      (void)book.on_status(*s);
    } else if (auto* d = std::get_if<tws::OpenOrder>(&m)) {
      // The book sees each status and open order as it arrives, so this fetch also updates the
      // book; only open orders that the book turns into an Order join the result.
      if (auto order = book.on_open_order(*d)) orders.push_back(std::move(*order));
    } else if (std::holds_alternative<tws::OpenOrderEnd>(m)) {
      complete = true;
      return false;
    }
    return true;
  });
  if (auto why = sub->end_reason(); !complete && why) {
    diag_always(fmt::format("[ibkr] failed to fetch open orders: {}\n", why->text));
    return fail(Error::config(fmt::format("Failed to fetch open orders: {}", why->text)));
  }
  return orders;
}

Result<std::vector<tws::ExecDetails>> fetch_executions(tws::Client& client) {
  auto sub = client.request_executions();
  if (!sub) {
    return fail(Error::config(fmt::format("Failed to fetch executions: {}", sub.error().text)));
  }
  std::vector<tws::ExecDetails> rows;
  std::optional<std::string> failed;
  bool complete = false;
  read_until_end(*sub, [&](const tws::Incoming& m) {
    if (auto* row = std::get_if<tws::ExecDetails>(&m)) {
      rows.push_back(*row);
    } else if (std::holds_alternative<tws::ExecDetailsEnd>(m)) {
      complete = true;
      // Warnings fall through and the read goes on; any other error ends it with complete still
      // false, so a partial list is not returned as a success.
      return false;
    } else if (auto* e = std::get_if<tws::ErrorMessage>(&m); e && !tws::is_warning_code(e->code)) {
      failed = tws_error_text(*e);
      return false;
    }
    return true;
  });
  if (!complete) {
    // The most specific cause wins: the error message received, then the subscription's end
    // reason, then the time-out text.
    const std::string why =
        failed ? *failed
               : sub->end_reason() ? sub->end_reason()->text
                                   : fmt::format("no end of the list within {} s",
                                                 FETCH_TIMEOUT.count());
    diag_always(fmt::format("[ibkr] failed to fetch executions: {}\n", why));
    return fail(Error::config(fmt::format("Failed to fetch executions: {}", why)));
  }
  return rows;
}

// Reads the open orders, then the executions, and lets the book settle the orders that are no
// longer listed, appending what it returns. If the executions cannot be read, nothing is settled
// and the open orders are returned alone.
Result<std::vector<Order>> fetch_orders_after_gap(tws::Client& client, OrderBook& book) {
  auto orders = fetch_open_orders(client, book);
  if (!orders) return orders;
  auto executions = fetch_executions(client);
  if (!executions) return orders;
  std::vector<std::string> listed;
  listed.reserve(orders->size());
  for (const auto& o : *orders) {
    if (o.order_chain_id) listed.push_back(*o.order_chain_id);
  }
  for (auto& o : book.settle_absent(listed, *executions)) orders->push_back(std::move(o));
  return orders;
}

}  // namespace quorell::ibkr
