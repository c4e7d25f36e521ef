// Streaming quotes for IBKR (see quotes.hpp).
#include "ibkr/quotes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "diagnostics.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/types.hpp"
#include "tws/wire.hpp"

namespace quorell::ibkr {

namespace {

// How often an idle line looks at whether it is still wanted.
constexpr std::chrono::milliseconds LINE_WAKE{250};
// A symbol passed over while moving through a table is not worth a request
// and its cancel: a line asks TWS only once its symbol stayed this long.
constexpr std::chrono::milliseconds LINE_SETTLE{150};
// How often a line that TWS serves delayed asks again for live data.
constexpr std::chrono::seconds LIVE_RETRY{60};

enum class Field { None, Bid, Ask, Last };

Field price_field(int tick_type) {
  switch (tick_type) {
    case 1:
    case 66:
      return Field::Bid;
    case 2:
    case 67:
      return Field::Ask;
    case 4:
    case 68:
      return Field::Last;
    default:
      return Field::None;
  }
}

// TWS answers these when the account has no live data for the request; a
// request for delayed data then gets the same quote 15-20 minutes late.
bool no_live_subscription(int code) {
  return code == 354 || code == 10089 || code == 10168 || code == 10186;
}

// Opens the market-data request of the line; a request it replaces is
// released (and so cancelled) first.
bool open_line(const IbkrHandle& handle, const QuoteLine& line,
               std::optional<tws::Subscription>& sub) {
  auto client = handle.client();
  if (!client) return false;
  auto fresh = (*client)->request_market_data(stock_contract(line.symbol));
  if (!fresh) {
    diag_always(
        fmt::format("[ibkr] quote request for {} failed: {}\n", line.symbol, fresh.error().text));
    return false;
  }
  sub.reset();
  sub.emplace(std::move(*fresh));
  return true;
}

// The line holds the handle weakly and only for one step at a time: a
// handle nobody uses any more ends its lines instead of being kept alive.
// Both by value on purpose: std::thread converts the shared handle it is
// given into this weak one, which a reference would keep strong instead.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void run_line(std::weak_ptr<IbkrHandle> weak, std::shared_ptr<QuoteLine> line) {
  std::optional<tws::Subscription> sub;
  std::this_thread::sleep_for(LINE_SETTLE);
  if (!line->wanted.load()) return;
  if (auto handle = weak.lock(); !handle || !open_line(*handle, *line, sub)) return;
  bool fell_back = false;
  bool delayed = false;
  auto opened_at = std::chrono::steady_clock::now();
  for (;;) {
    tws::Incoming m;
    auto poll = sub->next(m, LINE_WAKE);
    auto handle = weak.lock();
    if (!handle || !line->wanted.load() || handle->shutdown_flag()->load()) return;
    if (poll == tws::Poll::Ended) return;
    if (delayed && std::chrono::steady_clock::now() - opened_at >= LIVE_RETRY) {
      // With delayed data allowed TWS still serves live data where the
      // account has it: asking again moves the line back to live once it can.
      opened_at = std::chrono::steady_clock::now();
      if (!open_line(*handle, *line, sub)) return;
      continue;
    }
    if (poll == tws::Poll::Empty) continue;
    if (auto* t = std::get_if<tws::MarketDataType>(&m)) delayed = t->market_data_type >= 3;
    if (auto* e = std::get_if<tws::ErrorMessage>(&m)) {
      if (no_live_subscription(e->code) && !fell_back) {
        // Ask for delayed data and request again under a fresh id.
        fell_back = true;
        auto client = handle->client();
        if (!client || !handle->use_delayed_market_data(**client)) return;
        client->reset();
        if (!open_line(*handle, *line, sub)) return;
        opened_at = std::chrono::steady_clock::now();
        continue;
      }
      if (tws::is_warning_code(e->code)) continue;  // 10167: delayed ticks follow
      diag_always(fmt::format("[ibkr] no quotes for {}: {}\n", line->symbol, tws_error_text(*e)));
      return;
    }
    if (auto q = quote_from_tick(line->symbol, m)) {
      if (!handle->send_event(event::Quote{*q})) return;
    }
  }
}

}  // namespace

std::optional<PriceQuote> quote_from_tick(const std::string& symbol, const tws::Incoming& tick) {
  PriceQuote q;
  q.symbol = symbol;
  if (auto* p = std::get_if<tws::TickPrice>(&tick)) {
    Field field = price_field(p->tick_type);
    if (field == Field::None || !p->price || !std::isfinite(*p->price)) return std::nullopt;
    // Ticks 66-68 are the delayed bid, ask and last; 1, 2 and 4 live ones.
    q.delayed = p->tick_type >= 66;
    // A bid or ask with size 0 means TWS withdrew that side: the old price
    // must not stay on screen as if it were still there.
    const bool zero_size = p->size && *p->size == 0.0;
    if (field != Field::Last && zero_size) {
      q.bid_withdrawn = field == Field::Bid;
      q.ask_withdrawn = field == Field::Ask;
      return q;
    }
    // A last of -1 with size 0 means "no value now".
    if (field == Field::Last && zero_size && *p->price == -1.0) return std::nullopt;
    if (field == Field::Bid) q.bid = p->price;
    if (field == Field::Ask) q.ask = p->price;
    if (field == Field::Last) q.last = p->price;
    return q;
  }
  if (auto* t = std::get_if<tws::MarketDataType>(&tick)) {
    // TWS says which kind of data follows on the line: 3 and 4 are delayed.
    q.delayed = t->market_data_type >= 3;
    return q;
  }
  if (auto* s = std::get_if<tws::TickString>(&tick)) {
    if (s->tick_type != 45 && s->tick_type != 88) return std::nullopt;
    auto seconds = tws::parse_integer(s->value);
    if (!seconds || *seconds <= 0 || *seconds > INT64_MAX / 1000) return std::nullopt;
    q.time = *seconds * 1000;
    return q;
  }
  return std::nullopt;
}

Result<void> start_quote_line(std::shared_ptr<IbkrHandle> handle, std::shared_ptr<QuoteLine> line) {
  // Not joined: the line reads no socket, only its market-data
  // subscription, which ends when disconnect() closes the connection (or
  // the line is no longer wanted); it holds the handle only weakly and for
  // one step at a time.
  try {
    std::thread(run_line, std::move(handle), std::move(line)).detach();
  } catch (const std::system_error& e) {
    return fail(Error::config(std::string("Cannot start the quote thread: ") + e.what()));
  }
  return {};
}

}  // namespace quorell::ibkr
