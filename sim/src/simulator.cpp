// The simulator's assembly, clock and control API (see simulator.hpp).
#include "simulator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "demo_account.hpp"
#include "dx_messages.hpp"
#include "dx_platform.hpp"
#include "dx_server.hpp"
#include "hostile.hpp"
#include "link_faults.hpp"
#include "market.hpp"
#include "tls_certs.hpp"
#include "tws_gateway.hpp"
#include "tws_server.hpp"

namespace quorell::sim {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
// Used only by start_ticker, so a quiet market and a demo run, which has its own cadence, take no
// notice of it.
constexpr auto TICK_PERIOD = std::chrono::milliseconds(500);
}

// Everything the simulator owns, in one heap object that stays at one address: callbacks
// throughout capture `this` or a raw pointer to it. The order of the fields at the end matters.
// `io` comes before the timer, signal set and descriptor built on it, and the clock and market
// come before the platform and gateway that are handed the market. Destruction runs the other way
// round, so the servers go before the platform and gateway they serve.
struct Simulator::Impl {
  // Joins the parts by callbacks: the hostile and fault controls act on the platform and gateway
  // only through the functions passed here. Delayed work from each of them goes through
  // schedule(), so it runs on the thread that drives `io`, as the market requires.
  explicit Impl(const SimOptions& o)
      : options(o),
        market(o.seed, o.quiet_market, [this] { return demo_clock.now_ms(); }),
        platform(market, DxOptions{o.user, o.password},
                 [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                   schedule(delay, std::move(fn));
                 }),
        gateway(market, tws::GatewayOptions{o.tws_max_version}),
        hostile(HostileWires{[this](const std::string& m) { platform.push_raw(m); },
                             [this] { platform.drop_push(); },
                             [this](const std::string& b) { gateway.send_raw_all(b); },
                             [this] { gateway.drop_all(); },
                             [this](std::chrono::milliseconds d, std::function<void()> fn) {
                               schedule(d, std::move(fn));
                             },
                             [this](const std::string& b) { return platform.set_behaviour(b); },
                             [this](bool hold) { gateway.hold_frames(hold); }}),
        faults(FaultWires{
            [this] { platform.drop_push(); }, [this] { gateway.drop_all(); },
            [this] { platform.silence_push(); }, [this] { platform.expire_sessions(); },
            [this](int code, const std::string& text) { gateway.notice_all(code, text); },
            [this](const std::string& frame) { platform.push_raw(frame); },
            [this](std::chrono::milliseconds d, std::function<void()> fn) {
              schedule(d, std::move(fn));
            }}),
        ticker(io),
        signals(io),
        input(io) {
    gateway.set_scheduler([this](std::chrono::milliseconds delay, std::function<void()> fn) {
      schedule(delay, std::move(fn));
    });
  }

  // Runs `fn` once after `delay`, on the I/O thread. There is no handle to cancel it, so whatever
  // `fn` captures must live as long as the loop may run.
  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    // The handler holds a shared pointer to its own timer. Without it the timer would be destroyed
    // when schedule() returns, which cancels the wait, and `fn` would never run.
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }

  // A one-shot wait that arms itself again after each tick. The next period starts when the tick
  // is done, so a slow tick delays the following one and ticks never overlap or pile up.
  void start_ticker() {
    ticker.expires_after(TICK_PERIOD);
    ticker.async_wait([this](boost::system::error_code ec) {
      // A cancelled wait ends the chain here: no tick and no new wait.
      if (ec) return;
      market.tick();
      start_ticker();
    });
  }

  // Ties the simulator's life to standard input: when the input ends, the loop stops. Called from
  // run() before the loop starts.
  void watch_stdin() {
    boost::system::error_code ec;
    // Works on a duplicate, because the stream descriptor closes what it owns; descriptor 0 itself
    // stays open for the process.
    input.assign(::dup(STDIN_FILENO), ec);
    if (ec) {
      // Not pollable (a regular file or /dev/null): read it to its end now.
      char buf[4096];
      // Blocks until read gives 0 at the end or -1 on an error; the content is thrown away.
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      // The stop is queued, not made at once: run() still finishes its setup, and the loop ends
      // when it reaches this handler.
      asio::post(io, [this] { io.stop(); });
      return;
    }
    read_stdin();
  }

  // Keeps exactly one read pending and ignores the bytes; only the end of the input matters. As
  // the next read starts after the last has completed, they can share one buffer.
  void read_stdin() {
    input.async_read_some(asio::buffer(stdin_buf), [this](boost::system::error_code ec, size_t) {
      // An abort means that the wait was cancelled on this side, which says nothing about the
      // parent, so the loop is not stopped for it.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        io.stop();  // end of input (or it broke): the parent is gone
        return;
      }
      read_stdin();
    });
  }

  // Answers one HTTP request, trying the sources in a fixed order: control API, armed hostile
  // answer, then the platform with an optional hold. Control comes first so that a test can still
  // steer and disarm the simulator while faults are armed.
  HttpAnswer route(const HttpRequestRecord& request) {
    if (request.target.rfind("/__sim/", 0) == 0) return control(request);
    if (auto raw = hostile.take_answer(request)) {
      // With platform_first the request takes effect in the platform, but its real answer is
      // dropped and the client sees only the raw one. This path returns before the hold check, so
      // it uses up no held answer.
      if (raw->platform_first) (void)platform.handle(request);
      HttpAnswer answer;
      answer.raw = std::move(raw);
      return answer;
    }
    HttpAnswer answer = platform.handle(request);
    // Marked before any hold is applied: the recorded time is when the platform was done, not when
    // a held answer reaches the client.
    platform.mark_answered(request.received_ns, steady_now_ns());
    if (auto held = take_held_answer(request, answer)) answer = std::move(*held);
    return answer;
  }

  // A platform that stalls: the next `count` requests to `path` (default
  // the order placement) are carried out at once, but their answer reaches
  // the client only after `ms`: its bytes go out one at a time, spread
  // over that time, then the connection closes. Armed by POST /__sim/hold
  // {"ms": n, "count": n, "path": "..."}; {"ms": 0} disarms.
  struct Hold {
    // `time` is the whole span for one answer, `count` the number of matching answers still to
    // hold (0 is disarmed), and `path` must equal the request's path exactly.
    std::chrono::milliseconds time{0};
    int count = 0;
    std::string path = "/api/orders/single";
  };
  Hold hold;

  // Replaces the hold settings. An omitted field goes back to its default instead of keeping its
  // former value, so an empty object disarms. A body that does not parse gives 400 and leaves the
  // current hold as it was.
  HttpAnswer hold_control(const HttpRequestRecord& request) {
    HttpAnswer answer;
    answer.body = "{}";
    try {
      const json body = json::parse(request.body);
      hold.time = std::chrono::milliseconds(body.value("ms", 0));
      // A time of zero or less forces the count to 0 whatever was asked: {"ms": 0, "count": 5}
      // holds nothing, while {"ms": 800} holds one answer.
      hold.count = hold.time.count() > 0 ? body.value("count", 1) : 0;
      hold.path = body.value("path", std::string("/api/orders/single"));
    } catch (const json::exception& e) {
      answer.status = 400;
      answer.body = json{{"error", e.what()}}.dump();
    }
    return answer;
  }

  // Turns a finished answer into a raw one by writing out the whole HTTP response as bytes with a
  // pause between them. Returns nothing when the answer should go out normally, and then the count
  // is untouched.
  std::optional<HttpAnswer> take_held_answer(const HttpRequestRecord& request,
                                             const HttpAnswer& answer) {
    if (hold.count <= 0 || answer.raw || parse_target(request.target).path != hold.path)
      return std::nullopt;
    // Counted per matching request: with a count of 2 the third request to the path is answered
    // normally.
    --hold.count;
    std::string bytes =
        fmt::format("HTTP/1.1 {} Held\r\nContent-Type: {}\r\n", answer.status, answer.content_type);
    for (const auto& [name, value] : answer.headers) bytes += name + ": " + value + "\r\n";
    bytes += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size());
    bytes += answer.body;
    // Whole milliseconds per byte, rounded down but at least 1. 2000 ms over 400 bytes gives 5 ms;
    // 100 ms over 400 bytes gives 0, raised to 1, so that answer takes about 400 ms, longer than
    // asked. The inner max keeps the divisor from being zero. Must be worked out before `bytes` is
    // moved away below.
    const auto gap =
        std::max(std::chrono::milliseconds(1),
                 hold.time / static_cast<long>(std::max<std::size_t>(bytes.size(), 1)));
    HttpAnswer held;
    held.raw = std::make_shared<const RawAnswer>(RawAnswer{std::move(bytes), gap});
    return held;
  }

  // Dispatches by exact path and method, and each branch returns. A known path with the wrong
  // method usually falls through to the 404 at the end; the hostile, fault and dx-behaviour
  // endpoints look at the method themselves.
  HttpAnswer control(const HttpRequestRecord& request) {
    const ParsedTarget target = parse_target(request.target);
    const std::string& p = target.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    HttpAnswer ok;
    ok.body = "{}";
    if (get && p == "/__sim/requests") {
      json list = json::array();
      for (const auto& r : platform.requests()) {
        // Pairs in an array, not an object: an object would keep only one value for a repeated
        // header name and would lose the order.
        json headers = json::array();
        for (const auto& [n, v] : r.headers) headers.push_back(json::array({n, v}));
        list.push_back(json{{"method", r.method},
                            {"target", r.target},
                            {"headers", headers},
                            {"body", r.body},
                            {"received_ns", r.received_ns},
                            {"answered_ns", r.answered_ns}});
      }
      // Recorded bodies can hold any bytes. By default dump throws on invalid UTF-8; the replace
      // handler puts a replacement character there, so one odd request cannot spoil the whole
      // list. The other dumps of received traffic do the same.
      ok.body = list.dump(-1, ' ', false, json::error_handler_t::replace);
      return ok;
    }
    if (get && p == "/__sim/push-received") {
      ok.body = json(platform.push_received()).dump(-1, ' ', false, json::error_handler_t::replace);
      return ok;
    }
    if (get && p == "/__sim/tws-received-at") {
      ok.body = json(gateway.received_at()).dump();
      return ok;
    }
    if (get && p == "/__sim/tws-answered-at") {
      ok.body = json(gateway.answered_at()).dump();
      return ok;
    }
    if (get && p == "/__sim/tws-received") {
      ok.body = tws_received().dump(-1, ' ', false, json::error_handler_t::replace);
      return ok;
    }
    if (get && p == "/__sim/state") {
      ok.body = state().dump();
      return ok;
    }
    if (post && p == "/__sim/clear") {
      platform.clear_records();
      clear_tws_records();
      return ok;
    }
    if (post && p == "/__sim/drop") {
      platform.drop_push();
      drop_tws();
      return ok;
    }
    if (post && p == "/__sim/push") {
      platform.push_raw(request.body);
      return ok;
    }
    if (p == "/__sim/hostile") return hostile_control(request, get, post);
    if (post && p == "/__sim/hold") return hold_control(request);
    // 11 is the length of "/__sim/tws/", so "/__sim/tws/pacing" passes on "pacing".
    if (post && p.rfind("/__sim/tws/", 0) == 0) return tws_control(p.substr(11), request.body);
    if (p == "/__sim/fault") return faults.control(request, get, post);
    // GET: the platform's behaviour settings; POST: change some of them.
    if (p == "/__sim/dx-behaviour") {
      if (post) {
        // A refused change answers 400 here; an accepted one falls through to the dump below, so a
        // POST returns the settings now in force.
        if (auto set = platform.set_behaviour(request.body); !set) {
          ok.status = 400;
          ok.body = json{{"error", set.error().text()}}.dump();
          return ok;
        }
      }
      ok.body = platform.behaviour_json().dump();
      return ok;
    }
    if (post && p == "/__sim/tick") {
      market.tick();
      return ok;
    }
    if (post && p == "/__sim/quote") {
      // All four fields are required: `at` throws on a missing one, which becomes a 400. Setting
      // the quote also re-checks resting orders, so fills it causes have happened by the time the
      // answer is sent.
      json body;
      try {
        body = json::parse(request.body);
        auto set =
            market.set_quote(body.at("symbol").get<std::string>(), body.at("bid").get<double>(),
                             body.at("ask").get<double>(), body.at("last").get<double>());
        if (!set) {
          ok.status = 400;
          ok.body = json{{"error", set.error().text()}}.dump();
        }
      } catch (const json::exception& e) {
        ok.status = 400;
        ok.body = json{{"error", e.what()}}.dump();
      }
      return ok;
    }
    HttpAnswer missing;
    missing.status = 404;
    missing.body = json{{"error", "unknown control endpoint"}}.dump();
    return missing;
  }

  // GET lists the hostile catalogue and how many dribbles are going; POST {"kind": name, "count":
  // n} plays a kind (an HTTP kind answers the next n trading requests), POST
  // {"disarm": true} forgets armed HTTP kinds.
  HttpAnswer hostile_control(const HttpRequestRecord& request, bool get, bool post) {
    HttpAnswer answer;
    answer.body = "{}";
    if (get) {
      json list = json::array();
      for (const auto& k : hostile_catalogue()) {
        list.push_back(json{{"name", k.name},
                            {"target", std::string(hostile_target_name(k.target))},
                            {"what", std::string(k.what)},
                            {"endsConnection", k.ends_connection}});
      }
      answer.body = json{{"kinds", list}, {"busy", hostile.busy()}}.dump();
      return answer;
    }
    if (!post) {
      answer.status = 405;
      answer.body = json{{"error", "use GET or POST"}}.dump();
      return answer;
    }
    json body;
    try {
      body = json::parse(request.body);
      // Looked at before "kind", so a disarm request needs no other field.
      if (body.value("disarm", false)) {
        hostile.disarm();
        return answer;
      }
      std::string dx_account;
      std::string tws_account;
      // Picks the first account of each broker as the default target. The request's "account" can
      // replace the platform's account only; the TWS one is always the first found.
      for (const auto& a : market.accounts()) {
        if (a.tws && tws_account.empty()) tws_account = a.id;
        if (!a.tws && dx_account.empty()) dx_account = a.id;
      }
      dx_account = body.value("account", dx_account);
      const HostileContext context{market, dx_account, tws_account, options.tws_max_version};
      auto played = hostile.play(body.at("kind").get<std::string>(), context,
                                 body.value("count", 1), body.value("path", std::string()));
      if (!played) {
        answer.status = 400;
        answer.body = json{{"error", played.error().text()}}.dump();
      }
    } catch (const json::exception& e) {
      answer.status = 400;
      answer.body = json{{"error", e.what()}}.dump();
    }
    return answer;
  }

  // What a real gateway does, one switch each: POST /__sim/tws/<name> with
  // a JSON body. manual-order {symbol, side, quantity, limit?, account?};
  // reject-next {code, text}; pacing {max}; occupy-client-id {clientId,
  // occupied?}; id-floor {clientId, next}; position {account, conId,
  // symbol, secType, expiry?, strike?, right?, multiplier?, exchange?,
  // quantity, avgCost}; delayed {symbol, delayed}; withdraw {symbol, side:
  // "bid"|"ask"}; pnl {unset?, off?}; positions {paceMs?, end?};
  // price-band {fraction}.
  HttpAnswer tws_control(const std::string& name, const std::string& text) {
    HttpAnswer answer;
    answer.body = "{}";
    try {
      // An empty body counts as {}, since parsing an empty string would throw. Switches whose
      // fields all have defaults can thus be posted without a body.
      const json body = json::parse(text.empty() ? std::string("{}") : text);
      if (name == "manual-order") {
        OrderTicket t;
        t.account = body.value("account", std::string());
        t.symbol = body.at("symbol").get<std::string>();
        t.side = body.value("side", std::string("BUY"));
        t.quantity = body.at("quantity").get<double>();
        // The presence of "limit" alone decides the type: {"symbol": "X", "quantity": 10} becomes
        // a market BUY, and adding "limit": 5 makes it a limit order at 5.
        if (body.contains("limit")) {
          t.type = "LIMIT";
          t.limit_price = body.at("limit").get<double>();
        } else {
          t.type = "MARKET";
        }
        auto placed = gateway.place_manual_order(t);
        // Thrown only to reach the catch below, which turns the gateway's reason into a 400 like
        // the JSON errors.
        if (!placed) throw std::runtime_error(placed.error().text());
        answer.body = json{{"id", *placed}}.dump();
      } else if (name == "reject-next") {
        gateway.reject_next_order(body.at("code").get<int>(), body.at("text").get<std::string>());
      } else if (name == "pacing") {
        gateway.set_pacing_limit(body.at("max").get<int>());
      } else if (name == "occupy-client-id") {
        gateway.occupy_client_id(body.at("clientId").get<int64_t>(),
                                 body.value("occupied", true));
      } else if (name == "id-floor") {
        gateway.set_id_floor(body.at("clientId").get<int64_t>(), body.at("next").get<int64_t>());
      } else if (name == "position") {
        // Contract details such as expiry, strike and right may be left out, as a plain stock has
        // none; the identity, quantity and cost must be given.
        tws::ExtraPosition x;
        x.account = body.at("account").get<std::string>();
        x.con_id = body.at("conId").get<int64_t>();
        x.symbol = body.at("symbol").get<std::string>();
        x.sec_type = body.at("secType").get<std::string>();
        x.expiry = body.value("expiry", std::string());
        x.strike = body.value("strike", 0.0);
        x.right = body.value("right", std::string());
        x.multiplier = body.value("multiplier", std::string());
        x.exchange = body.value("exchange", std::string());
        x.quantity = body.at("quantity").get<double>();
        x.average_cost = body.at("avgCost").get<double>();
        gateway.add_extra_position(std::move(x));
      } else if (name == "delayed") {
        gateway.set_delayed_only(body.at("symbol").get<std::string>(),
                                 body.value("delayed", true));
      } else if (name == "withdraw") {
        const std::string side = body.at("side").get<std::string>();
        if (side != "bid" && side != "ask") throw std::runtime_error("side is bid or ask");
        gateway.withdraw_quote(body.at("symbol").get<std::string>(), side);
      } else if (name == "pnl") {
        // Both switches are set on each call, so an omitted one is turned off: {"unset": true}
        // followed by {"off": true} leaves only `off` set. An empty body restores both to false.
        gateway.set_pnl_unset(body.value("unset", false));
        gateway.set_pnl_off(body.value("off", false));
      } else if (name == "price-band") {
        gateway.set_price_band(body.at("fraction").get<double>());
      } else if (name == "positions") {
        gateway.set_positions_mode(
            tws::PositionsMode{body.value("paceMs", 0), body.value("end", true)});
      } else {
        answer.status = 404;
        answer.body = json{{"error", "unknown TWS control " + name}}.dump();
      }
    } catch (const std::exception& e) {
      // The JSON library's exceptions derive from std::exception, so this one handler covers
      // missing fields, wrong types and the errors thrown above.
      answer.status = 400;
      answer.body = json{{"error", e.what()}}.dump();
    }
    return answer;
  }

  // A snapshot of both brokers' side of the market. It is built within one handler on the I/O
  // thread, so no tick or order can come between its sections and they agree with each other.
  json state() const {
    json accounts = json::array();
    for (const auto& a : market.accounts()) {
      json j = account_json(a);
      j["broker"] = a.tws ? "tws" : "dxtrade";
      j["metrics"] = metrics_json(market.metrics(a.id));
      accounts.push_back(j);
    }
    json positions = json::array();
    for (const auto& p : market.all_positions()) positions.push_back(position_json(p, market));
    json orders = json::array();
    for (const auto& o : market.orders()) {
      json j = order_json(o);
      // Set on top of what order_json gives, for checks that need the TWS ids; both ids are 0 for
      // orders placed through the platform.
      j["side"] = o.side;
      j["twsOrderId"] = o.tws_order_id;
      j["twsClientId"] = o.tws_client_id;
      j["route"] = o.route;
      orders.push_back(j);
    }
    json quotes = json::array();
    for (const auto& s : market.symbols()) quotes.push_back(quote_json(s));
    json locates = json::array();
    for (const auto& l : market.locates()) locates.push_back(locate_order_json(l));
    // Parentheses on purpose: with braces, some compilers would build a one-element array around
    // the value.
    json settings(platform.user_settings());
    return json{{"accounts", accounts},
                {"positions", positions},
                {"orders", orders},
                {"quotes", quotes},
                {"locates", locates},
                {"userSettings", settings},
                {"pushConnections", platform.push_connections()},
                {"twsConnections", gateway.session_count()},
                {"twsPacingViolations", gateway.pacing_violations()},
                {"twsPositionRequests", gateway.position_requests()}};
  }

  json tws_received() const { return json(gateway.received()); }
  void clear_tws_records() { gateway.clear_records(); }
  void drop_tws() { gateway.drop_all(); }

  SimOptions options;
  asio::io_context io;
  DemoClock demo_clock;  // the system clock unless a demo winds it back
  Market market;
  DxPlatform platform;
  tws::Gateway gateway;
  HostileControl hostile;
  LinkFaults faults;
  // The two servers and the demo stay null unless their option asks for them; the port getters and
  // run() test for that.
  std::unique_ptr<DxServer> dx;
  std::unique_ptr<TwsServer> tws_server;
  std::unique_ptr<DemoAccount> demo;
  asio::steady_timer ticker;
  asio::signal_set signals;
  asio::posix::stream_descriptor input;
  // A member, not a local, because the pending read writes into it after read_stdin() has
  // returned.
  char stdin_buf[512]{};
};

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; in the header the unique_ptr could not delete the
// incomplete type.
Simulator::~Simulator() = default;

// Builds the state first and opens the listeners last, so clients meet a market that is already
// filled. Any failure returns early, and the local `impl` then takes down whatever was started.
// Requests are served only once run() drives the loop.
Result<std::unique_ptr<Simulator>> Simulator::create(const SimOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  // Each of the two accounts gets the full number: 100 makes 200 orders in all.
  if (options.prefilled_orders > 0) {
    impl->market.prefill_orders("SIM-PAPER-1", options.prefilled_orders);
    impl->market.prefill_orders("DU1234567", options.prefilled_orders);
  }
  if (options.demo) {
    // The demo gets the very clock the market reads, so winding it back also dates the orders it
    // seeds.
    impl->demo = std::make_unique<DemoAccount>(impl->market, &impl->demo_clock, options.seed);
    if (auto seeded = impl->demo->seed(); !seeded) return fail(seeded.error());
  }
  if (options.dxtrade_port) {
    std::optional<TlsIdentity> tls;
    if (!options.tls_dir.empty()) {
      auto made = make_tls_identity(options.tls_dir);
      if (!made) return fail(made.error());
      tls = std::move(*made);
    }
    // The handler outlives this function's `impl`, which is moved into the Simulator below. The
    // move hands over ownership but leaves the object in place, so a raw pointer stays valid where
    // a reference to `impl` would dangle.
    Impl* raw = impl.get();
    auto server = DxServer::start(
        impl->io, *options.dxtrade_port,
        [raw](const HttpRequestRecord& r) { return raw->route(r); }, impl->platform, std::move(tls),
        &impl->faults);
    if (!server) return fail(server.error());
    impl->dx = std::move(*server);
  }
  if (options.tws_port) {
    // Both bounds are allowed values. The check is made only when a TWS port is asked for;
    // otherwise the version is not looked at.
    if (options.tws_max_version < tws::SERVER_MIN_VERSION ||
        options.tws_max_version > tws::SERVER_MAX_VERSION) {
      return fail(Error::config(fmt::format("TWS server version {} is outside {}..{}",
                                            options.tws_max_version, tws::SERVER_MIN_VERSION,
                                            tws::SERVER_MAX_VERSION)));
    }
    auto server = TwsServer::start(impl->io, *options.tws_port, impl->gateway, &impl->faults);
    if (!server) return fail(server.error());
    impl->tws_server = std::move(*server);
  }
  // The constructor is private, which std::make_unique cannot reach, so `new` is used inside this
  // member.
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

std::optional<uint16_t> Simulator::dxtrade_port() const {
  if (!impl_->dx) return std::nullopt;
  return impl_->dx->port();
}

std::optional<uint16_t> Simulator::tws_port() const {
  if (!impl_->tws_server) return std::nullopt;
  return impl_->tws_server->port();
}

// Registers the event sources first and then blocks in io.run(), which handles every event on this
// thread until something stops the loop.
void Simulator::run() {
  Impl& i = *impl_;
  if (i.options.stop_on_signals) {
    // Registering replaces the default action of these signals, so Ctrl-C ends the loop and run()
    // returns normally instead of the process being killed.
    i.signals.add(SIGINT);
    i.signals.add(SIGTERM);
    i.signals.async_wait([&i](boost::system::error_code ec, int) {
      if (!ec) i.io.stop();
    });
  }
  if (i.options.stop_on_stdin_eof) i.watch_stdin();
  // Exactly one source moves prices: the demo if there is one, else the ticker, and neither in a
  // quiet market. There prices change only through the control API's quote endpoint.
  if (!i.options.quiet_market && i.demo) {
    // The demo moves each symbol at its own cadence instead of the ticker.
    i.demo->start([&i](std::chrono::milliseconds d, std::function<void()> fn) {
      i.schedule(d, std::move(fn));
    });
  } else if (!i.options.quiet_market) {
    i.start_ticker();
  }
  i.faults.start_heartbeats();
  i.io.run();
}

// Only queues the stop, so handlers already queued ahead of it may still run. The Simulator must
// stay alive until run() has returned, as the queued handler uses impl_.
void Simulator::stop() {
  asio::post(impl_->io, [this] { impl_->io.stop(); });
}

}  // namespace quorell::sim
