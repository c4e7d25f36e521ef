// The DXtrade connect step, in the platform's order: HTTP client, login page,
// login, push channel, account switch (and a fresh push channel when the
// account changed), live-account guard, default stock route, handle.
#include "dxtrade/connect.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "diagnostics.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/browser.hpp"
#include "dxtrade/debug_text.hpp"
#include "dxtrade/handle.hpp"

namespace quorell::dxtrade {

namespace {

// How often a fixed wait or the push channel's drain looks at the cancel
// flag.
constexpr std::chrono::milliseconds CANCEL_SLICE{100};

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

Error cancelled_error() { return Error::io("connection attempt cancelled"); }

// Sleeps `wait`, or less when the attempt is cancelled meanwhile. Gives
// whether the wait ran to its end.
bool wait_unless_cancelled(std::chrono::milliseconds wait, const CancelFlag& cancel) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cancelled(cancel)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, CANCEL_SLICE));
  }
}

// The debug form of an optional text: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::optional<std::string> lookup_route(const AppState& state, const std::string& account_id) {
  auto account = state.default_routes.find(account_id);
  if (account == state.default_routes.end()) return std::nullopt;
  auto route = account->second.find("STOCK");
  if (route == account->second.end()) return std::nullopt;
  return route->second;
}

// The platform routes an order by the account's stored default route; an
// account without one gets the platform's default (or SMART) stored, first
// over the push channel, else through the REST settings endpoint.
std::optional<std::string> ensure_stock_route(HttpClient& agent, const std::string& base,
                                              const std::string& csrf_token,
                                              const CookieJar& cookies, PushSocket& socket,
                                              const AppState& state,
                                              const std::optional<std::string>& desired,
                                              const ConnectTimings& timings,
                                              const CancelFlag& cancel) {
  auto current = state.current_account_id();
  std::optional<std::string> default_stock_route;
  if (current) default_stock_route = lookup_route(state, *current);
  bool has_user_route = state.has_user_route();
  diag_debug(fmt::format("[connect] default_stock_route={} user_has_stock_route={}\n",
                         debug_optional(default_stock_route), has_user_route));
  if (!desired || has_user_route) return default_stock_route;

  std::string route = lookup_route(state, *desired).value_or("SMART");
  std::string key = stock_route_key(*desired);
  diag_debug(fmt::format("[connect] USER_SETTINGS missing STOCK route \u2014 setting {}={}\n", key,
                         route));
  std::map<std::string, std::string> settings{{key, route}};
  auto written = write_user_settings(socket, settings);
  if (written) {
    diag_debug("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n");
    (void)wait_unless_cancelled(timings.route_write_wait, cancel);
  } else {
    diag_debug(fmt::format("[connect] WS settings write failed: {} \u2014 trying REST fallback\n",
                           written.error().text()));
    HeaderList headers = {{"Content-Type", JSON_CONTENT_TYPE},
                          {"X-CSRF-Token", csrf_token},
                          {"Cookie", cookies.to_header_string()}};
    auto answer = send_checked(agent, HttpMethod::Put, base + "/api/userSettings", headers,
                               user_settings_json(settings));
    if (!answer) {
      diag_always(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}\n",
                              answer.error().text()));
    } else {
      diag_debug(fmt::format("[connect] userSettings REST response: {}\n",
                             first_chars(answer->body, 200)));
    }
  }
  if (!default_stock_route) default_stock_route = route;
  return default_stock_route;
}

}  // namespace

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

Result<void> check_base_url(std::string_view base) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string url = lower(base);
  if (url.rfind("https://", 0) == 0) return {};
  if (url.rfind("http://", 0) == 0) {
    std::string_view rest = std::string_view(url).substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = rest;
    if (host.starts_with("[")) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    in_addr v4{};
    const bool loopback_v4 = inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 &&
                             (ntohl(v4.s_addr) >> 24) == 127;
    if (host == "localhost" || host == "[::1]" || loopback_v4) return {};
  }
  return fail(Error::config(fmt::format(
      "base_url must start with https:// (plain http only to this machine): {}", base)));
}

std::string stock_route_key(std::string_view account_id) {
  return fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account_id);
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  // A credential-store failure ends the attempt before anything is sent.
  auto credentials = load_credentials();
  if (!credentials) return fail(credentials.error());
  auto connected = connect_with_credentials(config, *credentials, options);
  // The password is needed for the login only: gone once it has been sent.
  wipe_secret(credentials->password);
  return connected;
}

Result<BrokerSession> connect_with_credentials(const Config& config, const Credentials& credentials,
                                               const ConnectOptions& given) {
  // One cancel flag reaches every step.
  ConnectOptions options = given;
  if (options.cancel) {
    options.http.cancel = options.cancel;
    options.push.cancel = options.cancel;
  }
  const CancelFlag& cancel = options.cancel;
  std::string base = trim_base_url(config.broker.settings_of<DxTradeSettings>().base_url);
  // The session's cookies, token and orders never travel in clear text to
  // another machine.
  if (auto checked = check_base_url(base); !checked) return fail(checked.error());
  auto agent = HttpClient::create(options.http);
  if (!agent) return fail(agent.error());

  auto session = login(**agent, base, credentials.username, credentials.password);
  if (!session) return fail(session.error());
  CookieJar cookies = std::move(session->cookies);
  std::string csrf_token = std::move(session->csrf_token);

  if (cancelled(cancel)) return fail(cancelled_error());
  auto push = handshake(base, cookies.to_header_string(), options.push);
  if (!push) return fail(push.error());
  AppState state = std::move(push->state);
  std::string tracking_id = std::move(push->tracking_id);
  std::unique_ptr<PushSocket> socket = std::move(push->socket);

  // An empty configured id counts as none: switching to "" would leave the
  // session on no account at all.
  std::optional<std::string> desired = config.account.id;
  if (desired && desired->empty()) desired.reset();
  if (!desired) desired = state.current_account_id();

  if (desired) {
    bool needs_reconnect = state.current_account_id() != desired;
    auto switched = switch_account(**agent, base, csrf_token, *desired, cookies);
    // The platform refusing a switch to the account it is already on
    // changes nothing; refusing the configured account means orders could
    // not go where the configuration says.
    if (!switched && needs_reconnect) {
      close_socket(*socket);
      return fail(switched.error());
    }
    if (!wait_unless_cancelled(options.timings.switch_wait, cancel)) {
      close_socket(*socket);
      return fail(cancelled_error());
    }
    set_read_timeout(*socket, options.timings.drain_read_timeout);
    // The drain goes in slices so a cancel is seen soon; each read ends at
    // its slice's end, so the slices read what one drain would.
    const auto drain_end = std::chrono::steady_clock::now() + options.timings.drain;
    for (auto now = std::chrono::steady_clock::now(); now < drain_end && !cancelled(cancel);
         now = std::chrono::steady_clock::now()) {
      const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(drain_end - now, CANCEL_SLICE));
      drain_messages(*socket, state, std::max(slice, std::chrono::milliseconds(1)),
                     options.timings.drain_read_timeout);
    }
    if (cancelled(cancel)) {
      close_socket(*socket);
      return fail(cancelled_error());
    }
    set_read_timeout(*socket, options.timings.after_drain_read_timeout);

    if (needs_reconnect) {
      auto saved_destinations = state.short_locate_destinations;
      auto saved_locates = state.short_locates;
      close_socket(*socket);
      socket.reset();
      auto again = handshake(base, cookies.to_header_string(), options.push);
      if (!again) return fail(again.error());
      state = std::move(again->state);
      tracking_id = std::move(again->tracking_id);
      socket = std::move(again->socket);
      if (state.short_locate_destinations.empty() && !saved_destinations.empty()) {
        diag_debug(
            fmt::format("[connect] Merging {} saved short locate destinations from pre-switch WS\n",
                        saved_destinations.size()));
        state.short_locate_destinations = std::move(saved_destinations);
      }
      if (state.short_locates.empty() && !saved_locates.empty()) {
        diag_debug(
            fmt::format("[connect] Merging {} saved short locate requests from pre-switch WS\n",
                        saved_locates.size()));
        state.short_locates = std::move(saved_locates);
      }
    }
  }

  if (!config.account.allow_live) {
    if (!state.current_account) {
      close_socket(*socket);
      return fail(Error::live_account_guard("unknown", std::nullopt));
    }
    if (state.current_account->paper_money != std::optional<bool>(true)) {
      close_socket(*socket);
      return fail(
          Error::live_account_guard(state.current_account->id, state.current_account->paper_money));
    }
  }

  auto stock_route = ensure_stock_route(**agent, base, csrf_token, cookies, *socket, state, desired,
                                        options.timings, cancel);
  if (cancelled(cancel)) {
    close_socket(*socket);
    return fail(cancelled_error());
  }

  // Orders go to the account the platform confirmed, which the header shows,
  // never to a configured id the platform did not take.
  std::map<std::string, std::optional<bool>> paper;
  for (const Account& a : state.accounts) paper[a.id] = a.paper_money;
  if (state.current_account) paper[state.current_account->id] = state.current_account->paper_money;
  auto account = std::make_shared<SessionAccount>(state.current_account_id(),
                                                  config.account.allow_live, std::move(paper));
  auto watch = std::make_shared<OrderWatch>(options.timings.unknown_order_give_up);

  (*agent)->forget_cancel();
  BrokerSession out;
  auto reader = std::make_shared<PushReader>();
  out.handle = std::make_shared<DxTradeHandle>(
      base, std::move(csrf_token), std::move(tracking_id), std::move(stock_route),
      std::move(*agent), std::move(cookies), state.current_account_id(), account, watch, reader);
  StreamOptions stream = options.stream;
  auto outer = std::move(stream.observe);
  stream.observe = [account, watch, outer](std::vector<BrokerEvent>& events) {
    account->observe(events);
    watch->observe(events);
    if (outer) outer(events);
  };
  out.streamer = std::make_unique<DxTradeStreamer>(std::move(socket), stream, std::move(reader));
  out.state = std::move(state);
  return out;
}

}  // namespace quorell::dxtrade
