// AppState::apply and its queries. One thread at a time uses a state (see
// state.hpp).
#include "state.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "debug_format.hpp"
#include "diagnostics.hpp"

namespace quorell {
namespace {

// Gives each position without a symbol the symbol of the instrument it
// refers to, so the positions table can show it.
void fill_missing_symbols(std::vector<Position>& positions,
                          const std::vector<Instrument>& instruments) {
  for (Position& position : positions) {
    // The order of these tests matters: position_key has to be known to exist before its
    // instrument_id is looked at. A symbol that came with the position is kept.
    if (position.symbol || !position.position_key || !position.position_key->instrument_id) {
      continue;
    }
    const std::string& wanted = *position.position_key->instrument_id;
    for (const Instrument& instrument : instruments) {
      if (instrument.id && *instrument.id == wanted) {
        position.symbol = instrument.symbol;
        break;
      }
    }
  }
}

// Formats one "[state]" debug line and adds its line end. Callers test
// debug_enabled() first, so the texts of the arguments are not built while
// the diagnostics are off.
template <typename... Args>
void state_line(fmt::format_string<Args...> format, Args&&... args) {
  // The Link handler calls this without testing debug_enabled() first, so this check is what keeps
  // its line out when diagnostics are off.
  if (!debug_enabled()) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  diag_debug(line);
}

// The visitor behind AppState::apply, with one overload per kind of event. It lives for a single
// apply call and holds only a reference to the state. Events come in as rvalues, so a handler may
// move parts out of them, but must log or copy whatever it still needs before doing so.
class Applier {
 public:
  explicit Applier(AppState& state) : s_(state) {}

  void operator()(event::Accounts&& e) {
    const auto old_id = s_.current_account_id();
    // Taken before e.current is moved into the state below; the rest of the handler works from
    // this copy of the id.
    const std::optional<std::string> new_id =
        e.current ? std::optional<std::string>(e.current->id) : std::nullopt;
    if (debug_enabled()) state_line("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_opt(old_id),
               debug_opt(new_id), e.accounts.size());
    // Going from no account to a first one also counts as a change. Positions and orders are
    // emptied so that one account's rows never stand under another, and metrics come from the
    // cache, which may already hold this account's because AccountMetrics stores them by id even
    // before an account is current.
    if (old_id != new_id) {
      s_.metrics.reset();
      if (new_id) {
        const auto cached = s_.metrics_by_account.find(*new_id);
        if (cached != s_.metrics_by_account.end()) s_.metrics = cached->second;
      }
      s_.positions.clear();
      s_.orders.clear();
      if (debug_enabled()) state_line("[state] Account changed \xE2\x80\x94 metrics_cached={}",
                 debug_flag(s_.metrics.has_value()));
    }
    s_.current_account = std::move(e.current);
    s_.accounts = std::move(e.accounts);
    if (new_id) {
      const auto parked_positions = s_.pending_positions.find(*new_id);
      if (parked_positions != s_.pending_positions.end()) {
        // Moved out before the erase, which destroys the map's own vector.
        std::vector<Position> positions = std::move(parked_positions->second);
        s_.pending_positions.erase(parked_positions);
        fill_missing_symbols(positions, s_.instruments);
        if (debug_enabled()) state_line("[state] Applying {} buffered positions for account {}", positions.size(),
                   *new_id);
        s_.positions = std::move(positions);
      }
      const auto parked_orders = s_.pending_orders.find(*new_id);
      if (parked_orders != s_.pending_orders.end()) {
        std::vector<Order> orders = std::move(parked_orders->second);
        s_.pending_orders.erase(parked_orders);
        if (debug_enabled()) state_line("[state] Applying {} buffered orders for account {}", orders.size(), *new_id);
        s_.orders = std::move(orders);
      }
    }
    // Snapshots parked for any other account belong to nobody now.
    s_.pending_positions.clear();
    s_.pending_orders.clear();
  }

  void operator()(event::AccountSwitched&& e) {
    const auto old_id = s_.current_account_id();
    if (debug_enabled()) state_line("[state] ACCOUNT_SWITCHED: old={} new={}", debug_opt(old_id), e.account_id);
    const Account* found = nullptr;
    // The event carries only an id, so the account has to be in the list from an earlier Accounts
    // event. An unknown id leaves the whole state as it was.
    for (const Account& account : s_.accounts) {
      if (account.id == e.account_id) {
        found = &account;
        break;
      }
    }
    if (found == nullptr) {
      if (debug_enabled()) state_line("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id);
      return;
    }
    const bool same = old_id == e.account_id;
    // Copied, not moved, because found points into s_.accounts and that entry must stay intact for
    // later switches.
    s_.current_account = *found;
    // Runs even when the same account is chosen again: metrics are reloaded from the cache, and
    // end up empty if nothing was cached under this id.
    s_.metrics.reset();
    const auto cached = s_.metrics_by_account.find(e.account_id);
    if (cached != s_.metrics_by_account.end()) s_.metrics = cached->second;
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
      s_.short_locates.clear();
    }
    if (debug_enabled()) state_line("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id,
               debug_flag(same), debug_flag(s_.metrics.has_value()));
  }

  void operator()(event::AccountMetrics&& e) {
    const bool matches = s_.is_current_account(e.account_id);
    if (debug_enabled()) state_line("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
               debug_text(e.account_id), debug_opt(s_.current_account_id()), debug_flag(matches));
    // Copied here because the same metrics may be moved into s_.metrics below. Metrics without an
    // account id have no key to be cached under, so they are only shown.
    if (!e.account_id.empty()) s_.metrics_by_account[e.account_id] = e.metrics;
    if (matches) {
      if (debug_enabled()) state_line("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                 debug_opt(e.metrics.equity), debug_opt(e.metrics.stock_buying_power),
                 debug_opt(e.metrics.open_pl), debug_opt(e.metrics.day_closed_pl));
      s_.metrics = std::move(e.metrics);
    }
  }

  void operator()(event::Orders&& e) {
    // This test has to come first, since is_current_account is also true while no account is
    // current. A snapshot that names an account then waits in pending_orders, a later one for the
    // same id replacing it, until Accounts picks it up. With an account current, a snapshot for a
    // different one is dropped.
    if (!s_.current_account && !e.account_id.empty()) {
      s_.pending_orders[e.account_id] = std::move(e.orders);
    } else if (s_.is_current_account(e.account_id)) {
      s_.orders = std::move(e.orders);
    }
  }

  void operator()(event::Positions&& e) {
    if (!s_.current_account && !e.account_id.empty()) {
      s_.pending_positions[e.account_id] = std::move(e.positions);
    } else if (s_.is_current_account(e.account_id)) {
      // Symbols are filled in when positions are applied, not when they are parked, so parked ones
      // can use instruments that arrive in the meantime.
      fill_missing_symbols(e.positions, s_.instruments);
      s_.positions = std::move(e.positions);
    }
  }

  void operator()(event::Instruments&& e) {
    for (Instrument& instrument : e.instruments) {
      if (debug_enabled()) state_line("[state] INSTRUMENT sym={} additionalFields={}", debug_opt(instrument.symbol),
                 debug_opt(instrument.additional_fields));
      Instrument* stored = nullptr;
      for (Instrument& known : s_.instruments) {
        // Merges by symbol: a known instrument is replaced whole in its place, a new one goes to
        // the end. With A and B stored, an event holding B and C leaves A, the new B, then C.
        if (known.symbol == instrument.symbol) {
          stored = &known;
          break;
        }
      }
      if (stored != nullptr) {
        *stored = std::move(instrument);
      } else {
        s_.instruments.push_back(std::move(instrument));
      }
    }
  }

  void operator()(event::Quote&& e) {
    const PriceQuote& q = e.quote;
    if (debug_enabled()) state_line("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, debug_opt(q.bid),
               debug_opt(q.ask), debug_opt(q.last));
    auto [entry, inserted] = s_.quotes.try_emplace(q.symbol);
    PriceQuote& stored = entry->second;
    if (inserted) stored.symbol = q.symbol;
    // A quote may carry only what changed, so absent fields keep their stored value: bid 10.00 and
    // ask 10.05 followed by an ask of 10.06 alone gives 10.00 and 10.06.
    if (q.bid) stored.bid = q.bid;
    if (q.ask) stored.ask = q.ask;
    if (q.last) stored.last = q.last;
    if (q.time) stored.time = q.time;
    if (q.delayed) stored.delayed = q.delayed;
    // An absent bid means "unchanged", so removal needs its own flag. It is applied after the
    // copying above, so a withdrawal wins over a price in the same event.
    if (q.bid_withdrawn) stored.bid.reset();
    if (q.ask_withdrawn) stored.ask.reset();
    s_.quote_received_ms[q.symbol] = epoch_now_ms();
  }

  void operator()(event::ShortLocateDestinations&& e) {
    if (debug_enabled()) state_line("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_list(e.destinations));
    s_.short_locate_destinations = std::move(e.destinations);
  }

  void operator()(event::ShortLocateUpdate&& e) {
    const ShortLocateRequest& r = e.request;
    if (debug_enabled()) state_line("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
               to_string(r.status));
    for (ShortLocateRequest& stored : s_.short_locates) {
      // An update to a known request overwrites it in its slot, which keeps the list's order. r
      // refers to e.request, so it must not be read after the move.
      if (stored.id == r.id) {
        stored = std::move(e.request);
        return;
      }
    }
    s_.short_locates.push_back(std::move(e.request));
  }

  void operator()(event::DefaultRoutes&& e) {
    if (debug_enabled()) state_line("[state] DEFAULT_ROUTES: {}", debug_map(e.routes));
    s_.default_routes = std::move(e.routes);
  }

  void operator()(event::UserSettings&& e) {
    if (debug_enabled()) state_line("[state] USER_SETTINGS: {} keys", e.settings.size());
    // Replaces the whole map, so a setting missing from the new event is gone, which can change
    // what has_user_route answers.
    s_.user_settings = std::move(e.settings);
  }

  // Does nothing, but std::visit needs an overload for every kind of event.
  void operator()(event::Heartbeat&&) {}
  // Only the status line shows it; an order it speaks of arrives with Orders.
  void operator()(event::Notice&&) {}

  void operator()(event::Link&& e) {
    // Logged before the move below, which may empty the reason text.
    state_line("[state] LINK: {} since={} reason={}", link_status_text(e.status), e.since_ms,
               e.reason);
    s_.link = std::move(e);
  }

 private:
  AppState& s_;
};

}  // namespace

void AppState::apply(BrokerEvent event) { std::visit(Applier(*this), std::move(event)); }

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

// A caller that must tell "no account yet" from a real match has to test current_account itself,
// as the Orders and Positions handlers do.
bool AppState::is_current_account(const std::string& account_id) const {
  return account_id.empty() || !current_account || current_account->id == account_id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // For account id A1 the key is "DEFAULT_ORDER_ROUTE_A1 STOCK". Only its presence counts, not the
  // value stored under it.
  return user_settings.count(
             fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK")) > 0;
}

}  // namespace quorell
