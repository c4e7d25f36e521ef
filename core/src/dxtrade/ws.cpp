// The push channel's socket work: the WebSocket upgrade (plain or TLS), reads
// with a time-out that leave the stream usable, the settings write, the
// closing handshake, the initial read of handshake(), the account-switch
// drain and the streamer's reader thread.
//
// This is the only translation unit that includes Boost.Beast: it is heavy
// to compile, so everything that needs no socket lives in frame.cpp.
#include "dxtrade/ws.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "diagnostics.hpp"
#include "dxtrade/debug_text.hpp"
#include "dxtrade/push_proxy.hpp"

namespace quorell::dxtrade {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long close_socket waits for the closing handshake before it drops the
// connection. The platform answers a close frame at once; a peer that does
// not must not hold the caller.
constexpr std::chrono::milliseconds CLOSE_GRACE{1000};
// The same wait when the program stops the reader (disconnect, quit): the
// whole stop has a bound of its own to keep.
constexpr std::chrono::milliseconds STOP_CLOSE_GRACE{250};

bool has_category(const beast::error_code& ec, const beast::error_category& category) {
  return &ec.category() == &category;
}

// The WebSocket client's description of a failure, in the forms the terminal
// shows after "WebSocket error: ".
std::string describe_failure(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (has_category(ec, net::error::get_ssl_category()) ||
      has_category(ec, ssl::error::get_stream_category())) {
    return fmt::format("TLS error: {}", ec.message());
  }
  if (has_category(ec, websocket::make_error_code(websocket::error::closed).category())) {
    return fmt::format("WebSocket protocol error: {}", ec.message());
  }
  if (has_category(ec, http::make_error_code(http::error::end_of_stream).category())) {
    return fmt::format("HTTP format error: {}", ec.message());
  }
  return fmt::format("IO error: {}", ec.message());
}

Error ws_error(const beast::error_code& ec) { return Error::websocket(describe_failure(ec)); }

enum class ReadKind { Text, Ignored, TimedOut, Closed, Failed };

struct ReadResult {
  ReadKind kind;
  std::string text;
};

// The two stream kinds behind one small interface, so the read loop, the
// write and the close are written once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void async_read(beast::flat_buffer& buffer,
                          std::function<void(beast::error_code)> done) = 0;
  virtual bool got_text() const = 0;
  virtual void async_write_text(const std::string& text,
                                std::function<void(beast::error_code)> done) = 0;
  virtual void async_close(std::function<void(beast::error_code)> done) = 0;
  virtual void async_ping(std::function<void(beast::error_code)> done) = 0;
  // Called for every ping, pong and close frame a read sees.
  virtual void on_control(std::function<void()> seen) = 0;
  virtual void shutdown_socket() = 0;
};

template <typename Ws>
class TransportOf final : public Transport {
 public:
  explicit TransportOf(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {}
  void async_read(beast::flat_buffer& buffer,
                  std::function<void(beast::error_code)> done) override {
    ws_->async_read(buffer,
                    [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  bool got_text() const override { return ws_->got_text(); }
  void async_write_text(const std::string& text,
                        std::function<void(beast::error_code)> done) override {
    ws_->text(true);
    ws_->async_write(net::buffer(text),
                     [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  void async_close(std::function<void(beast::error_code)> done) override {
    // A default close_reason carries no status code: the frame is empty.
    ws_->async_close(websocket::close_reason{}, std::move(done));
  }
  void async_ping(std::function<void(beast::error_code)> done) override {
    ws_->async_ping({}, std::move(done));
  }
  void on_control(std::function<void()> seen) override {
    ws_->control_callback(
        [seen = std::move(seen)](websocket::frame_type, beast::string_view) { seen(); });
  }
  void shutdown_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  std::unique_ptr<Ws> ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream, false>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

}  // namespace

struct PushSocket::Impl {
  // Declared first so it is destroyed last: the streams and any handler
  // still queued refer to it.
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Transport> transport;
  std::chrono::milliseconds read_timeout = HANDSHAKE_READ_TIMEOUT;

  // A read started before a time-out stays pending and is picked up by the
  // next read call, so no message is lost and the stream stays usable.
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool closed = false;
  // When the platform last sent anything: a message, a heartbeat frame, a
  // ping or a pong.
  Clock::time_point last_traffic = Clock::now();
  bool ping_pending = false;

  ~Impl() {
    // Drop the connection before the streams go so queued handlers are
    // discarded, never run.
    if (transport) transport->shutdown_socket();
  }

  // Set (with the I/O context stopped) from another thread to end the wait
  // of run_until early: the reader's stop.
  std::atomic<bool> interrupted{false};

  void interrupt() {
    interrupted.store(true);
    ioc.stop();
  }

  // Runs the I/O context until `finished` holds, the deadline passes or
  // (when `interruptible`) interrupt() is called.
  template <typename Pred>
  void run_until(Pred finished, std::optional<Clock::time_point> deadline,
                 bool interruptible = true) {
    while (!finished()) {
      if (ioc.stopped()) {
        if (interruptible && interrupted.load()) return;
        ioc.restart();
        // A stop that restart() just cleared was preceded by the flag.
        if (interruptible && interrupted.load()) return;
      }
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return;
        ioc.run_one_for(*deadline - now);
      } else {
        ioc.run_one();
      }
    }
  }

  // Waits at most the read time-out, and never past stop_at: a stage of
  // connect that ends at a fixed time must not be stretched by a quiet
  // platform to the full time-out.
  ReadResult read(std::optional<Clock::time_point> stop_at = std::nullopt) {
    if (closed) return {ReadKind::Failed, {}};
    if (!read_pending) {
      read_pending = true;
      read_done = false;
      buffer.clear();
      transport->async_read(buffer, [this](beast::error_code ec) {
        read_done = true;
        read_ec = ec;
        if (!ec) last_traffic = Clock::now();
      });
    }
    auto until = Clock::now() + read_timeout;
    if (stop_at && *stop_at < until) until = *stop_at;
    run_until([this] { return read_done; }, until);
    if (!read_done) return {ReadKind::TimedOut, {}};
    read_pending = false;
    if (read_ec == websocket::error::closed) return {ReadKind::Closed, {}};
    // The platform's read errors end the reading; they are never reported.
    if (read_ec) return {ReadKind::Failed, {}};
    if (!transport->got_text()) return {ReadKind::Ignored, {}};
    return {ReadKind::Text, beast::buffers_to_string(buffer.data())};
  }

  Result<void> write_text(std::string text) {
    if (closed) {
      return fail(Error::websocket("Trying to work with closed connection"));
    }
    struct Op {
      bool done = false;
      beast::error_code ec;
      std::string text;
    };
    // The handler may outlive this call only if the socket is destroyed
    // first, in which case it is discarded; the payload lives with it.
    auto op = std::make_shared<Op>();
    op->text = std::move(text);
    transport->async_write_text(op->text, [op](beast::error_code ec) {
      op->done = true;
      op->ec = ec;
    });
    run_until([&] { return op->done; }, std::nullopt);
    if (op->ec) return fail(ws_error(op->ec));
    return {};
  }

  // Sends a ping without waiting for it to be written; the reads that
  // follow drive it. At most one is in flight.
  void ping() {
    if (closed || ping_pending) return;
    ping_pending = true;
    transport->async_ping([this](beast::error_code) { ping_pending = false; });
  }

  void close(std::chrono::milliseconds grace = CLOSE_GRACE) {
    if (closed) return;
    closed = true;
    auto done = std::make_shared<bool>(false);
    transport->async_close([done](beast::error_code) { *done = true; });
    // Not cut short by interrupt(): the close handshake has its own bound.
    run_until([&] { return *done; }, Clock::now() + grace, false);
    transport->shutdown_socket();
  }
};

PushSocket::PushSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushSocket::PushSocket(PushSocket&&) noexcept = default;
PushSocket& PushSocket::operator=(PushSocket&&) noexcept = default;
PushSocket::~PushSocket() = default;

namespace {

struct Endpoint {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;
};

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Splits a ws:// or wss:// URL into its parts.
Result<Endpoint> parse_ws_url(std::string_view url) {
  Endpoint out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail(Error::websocket("URL error: URL scheme not supported"));
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) {
    return fail(Error::websocket("URL error: credentials in the URL are not supported"));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail(Error::websocket("URL error: invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Error::websocket("URL error: invalid port number"));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(Error::websocket("URL error: No host name in the URL"));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(Error::websocket("URL error: invalid port number"));
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return fail(Error::websocket("URL error: invalid port number"));
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  return out;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string origin_text(const Endpoint& e) {
  bool v6 = e.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", e.secure ? "wss" : "ws", v6 ? "[" : "", e.host,
                     v6 ? "]" : "", e.port);
}

// Where an upgrade redirect points. Only the platform's own origin is
// followed: the Cookie header carries the login session and must never reach
// another host or port.
Result<Endpoint> redirect_target(const Endpoint& current, std::string_view location) {
  if (location.starts_with("/")) {
    Endpoint next = current;
    next.target = std::string(location);
    return next;
  }
  std::string absolute(location);
  if (absolute.starts_with("https://")) absolute.replace(0, 8, "wss://");
  if (absolute.starts_with("http://")) absolute.replace(0, 7, "ws://");
  auto next = parse_ws_url(absolute);
  if (!next) {
    return fail(Error::websocket(
        fmt::format("HTTP error: redirect to an unusable location ({})", next.error().text())));
  }
  if (next->secure != current.secure || lower(next->host) != lower(current.host) ||
      next->port != current.port) {
    return fail(Error::websocket(fmt::format("HTTP error: redirect from {} to {} refused",
                                             origin_text(current), origin_text(*next))));
  }
  return next;
}

struct UpgradeRequest {
  std::string host_header;
  std::string cookie;
  std::string origin;
};

// Sets the upgrade request's headers in the platform front end's order and
// removes what a browser-like client would not send.
void decorate(websocket::request_type& req, const UpgradeRequest& up) {
  std::string key(req[http::field::sec_websocket_key]);
  for (auto field :
       {http::field::host, http::field::upgrade, http::field::connection,
        http::field::sec_websocket_key, http::field::sec_websocket_version, http::field::user_agent,
        http::field::sec_websocket_extensions, http::field::sec_websocket_protocol,
        http::field::cookie, http::field::origin}) {
    req.erase(field);
  }
  req.insert(http::field::host, up.host_header);
  req.insert(http::field::cookie, up.cookie);
  req.insert(http::field::origin, up.origin);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
}

// Runs the I/O context until `finished` holds. A step that passes its
// deadline or whose attempt was cancelled fails with a text naming the step;
// the caller then drops the socket, so nothing of the attempt lingers.
template <typename Pred>
Result<void> run_step(net::io_context& ioc, const char* step, Pred finished,
                      Clock::time_point deadline, const CancelFlag& cancel) {
  // The cancel flag is looked at this often while a step waits.
  constexpr std::chrono::milliseconds CANCEL_POLL{50};
  while (!finished()) {
    if (cancel && cancel->load()) {
      return fail(Error::websocket("connection attempt cancelled"));
    }
    const auto now = Clock::now();
    if (now >= deadline) return fail(Error::websocket(fmt::format("IO error: {} timed out", step)));
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::min<Clock::duration>(deadline - now, CANCEL_POLL));
  }
  return {};
}

// The platform may vanish without a FIN (a dropped VPN, a NAT that forgot
// the connection): the kernel probes an idle connection and gives up on data
// nobody acknowledges, so a dead channel ends even if the reader's own probe
// could not be sent. A failure to set an option keeps the default.
void keep_alive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  int on = 1;
  int idle = 10;
  int interval = 5;
  int count = 3;
  unsigned int user_timeout_ms = 20000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// The deadline and cancel flag every connect step runs under.
struct StepRules {
  std::chrono::milliseconds timeout = CONNECT_STEP_TIMEOUT;
  CancelFlag cancel;
  Clock::time_point deadline() const { return Clock::now() + timeout; }
};

enum class Outcome { Upgraded, Redirect };

struct Attempt {
  Outcome outcome = Outcome::Upgraded;
  std::string location;
  std::unique_ptr<Transport> transport;
};

template <typename Ws>
Result<Attempt> upgrade(net::io_context& ioc, std::unique_ptr<Ws> ws, const Endpoint& endpoint,
                        const UpgradeRequest& up, int redirects_left, const StepRules& rules) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws->set_option(pmd);
  ws->set_option(
      websocket::stream_base::decorator([up](websocket::request_type& req) { decorate(req, up); }));
  // The asynchronous form is used because Beast 1.74's blocking handshake
  // does not hand back the response of a declined upgrade, and a redirect's
  // Location is needed from it.
  struct Upgraded {
    bool done = false;
    beast::error_code ec;
    websocket::response_type res;
  };
  auto op = std::make_shared<Upgraded>();
  ws->async_handshake(op->res, up.host_header, endpoint.target, [op](beast::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (auto ok = run_step(
          ioc, "upgrade", [&] { return op->done; }, rules.deadline(), rules.cancel);
      !ok) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    return fail(ok.error());
  }
  const beast::error_code ec = op->ec;
  const websocket::response_type& res = op->res;
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = res.result_int();
    auto location = res.find(http::field::location);
    if (status >= 300 && status <= 399 && location != res.end() && redirects_left > 0) {
      return Attempt{Outcome::Redirect, std::string(location->value()), nullptr};
    }
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return fail(Error::websocket(fmt::format("HTTP error: {} {}", status, reason)));
  }
  if (ec) return fail(ws_error(ec));
  return Attempt{Outcome::Upgraded, {}, std::make_unique<TransportOf<Ws>>(std::move(ws))};
}

Result<beast::tcp_stream> open_tcp(net::io_context& ioc, const Endpoint& endpoint,
                                   const StepRules& rules) {
  // The REST client's proxy settings hold for the channel too.
  auto proxy = push_proxy_for(endpoint.host);
  if (!proxy) return fail(proxy.error());
  struct Resolved {
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type addresses;
  };
  // Handlers own what they write to: a step given up on may still complete
  // later, inside the same I/O context.
  auto resolved = std::make_shared<Resolved>();
  tcp::resolver resolver(ioc);
  resolver.async_resolve(*proxy ? (*proxy)->host : endpoint.host,
                         *proxy ? (*proxy)->port : endpoint.port,
                         [resolved](beast::error_code ec, tcp::resolver::results_type r) {
                           resolved->ec = ec;
                           resolved->addresses = std::move(r);
                           resolved->done = true;
                         });
  if (auto ok = run_step(
          ioc, "resolve", [&] { return resolved->done; }, rules.deadline(), rules.cancel);
      !ok) {
    resolver.cancel();
    return fail(ok.error());
  }
  if (resolved->ec) return fail(ws_error(resolved->ec));

  struct Connected {
    bool done = false;
    beast::error_code ec;
  };
  auto connected = std::make_shared<Connected>();
  beast::tcp_stream stream(ioc);
  // Tries the resolved addresses in turn until one accepts.
  net::async_connect(stream.socket(), resolved->addresses,
                     [connected](beast::error_code ec, const tcp::endpoint&) {
                       connected->ec = ec;
                       connected->done = true;
                     });
  if (auto ok = run_step(
          ioc, "TCP connect", [&] { return connected->done; }, rules.deadline(), rules.cancel);
      !ok) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    return fail(ok.error());
  }
  beast::error_code ec = connected->ec;
  if (ec) return fail(ws_error(ec));
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ws_error(ec));
  keep_alive(stream.socket());
  if (*proxy) {
    auto tunnel = open_connect_tunnel(stream.socket().native_handle(), endpoint.host,
                                      endpoint.port, **proxy, Clock::now() + HANDSHAKE_READ_TIMEOUT);
    if (!tunnel) return fail(tunnel.error());
  }
  return stream;
}

Result<ssl::context*> tls_context(PushSocket::Impl& impl, const TlsOptions& options) {
  if (impl.tls) return impl.tls.get();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail(ws_error(ec));
  if (!options.extra_ca_file.empty()) {
    ctx->load_verify_file(options.extra_ca_file, ec);
    if (ec) return fail(ws_error(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  impl.tls = std::move(ctx);
  return impl.tls.get();
}

// One connection attempt to `endpoint`: TCP, TLS when secure, the upgrade.
Result<Attempt> attempt(PushSocket::Impl& impl, const Endpoint& endpoint, const UpgradeRequest& up,
                        const TlsOptions& tls, int redirects_left, const StepRules& rules) {
  auto tcp_stream = open_tcp(impl.ioc, endpoint, rules);
  if (!tcp_stream) return fail(tcp_stream.error());
  if (!endpoint.secure) {
    return upgrade(impl.ioc, std::make_unique<PlainWs>(std::move(*tcp_stream)), endpoint, up,
                   redirects_left, rules);
  }
  auto ctx = tls_context(impl, tls);
  if (!ctx) return fail(ctx.error());
  auto ws = std::make_unique<TlsWs>(std::move(*tcp_stream), **ctx);
  SSL* native = ws->next_layer().native_handle();
  const bool ip = is_ip_literal(endpoint.host);
  // SNI carries host names only; an address is checked against the
  // certificate's IP entries instead.
  if (!ip && SSL_set_tlsext_host_name(native, endpoint.host.c_str()) != 1) {
    return fail(Error::websocket("TLS error: cannot set the server name"));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
               : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size());
  if (set != 1) return fail(Error::websocket("TLS error: cannot set the expected host name"));
  struct Shaken {
    bool done = false;
    beast::error_code ec;
  };
  auto shaken = std::make_shared<Shaken>();
  ws->next_layer().async_handshake(ssl::stream_base::client, [shaken](beast::error_code e) {
    shaken->ec = e;
    shaken->done = true;
  });
  if (auto ok = run_step(
          impl.ioc, "TLS handshake", [&] { return shaken->done; }, rules.deadline(), rules.cancel);
      !ok) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    return fail(ok.error());
  }
  const beast::error_code ec = shaken->ec;
  if (ec) {
    // Say why the certificate was refused: an unknown issuer and a name that
    // does not match call for different fixes.
    long verdict = SSL_get_verify_result(native);
    if (verdict != X509_V_OK) {
      return fail(Error::websocket(
          fmt::format("TLS error: {}: {}", ec.message(), X509_verify_cert_error_string(verdict))));
    }
    return fail(ws_error(ec));
  }
  return upgrade(impl.ioc, std::move(ws), endpoint, up, redirects_left, rules);
}

Result<std::unique_ptr<PushSocket>> open_push_socket(const std::string& base,
                                                     const std::string& cookie_header,
                                                     const TlsOptions& tls,
                                                     const StepRules& rules) {
  auto endpoint = parse_ws_url(upgrade_url(base));
  if (!endpoint) {
    return fail(
        Error::websocket(fmt::format("Failed to build WS request: {}", endpoint.error().text())));
  }
  UpgradeRequest up{host_header(base), cookie_header, base};
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"Host", &up.host_header},
                             {"Cookie", &up.cookie},
                             {"Origin", &up.origin}}) {
    if (!valid_header_value(*value)) {
      return fail(Error::websocket(
          fmt::format("Failed to build WS request: invalid value for header {}", name)));
    }
  }
  auto impl = std::make_unique<PushSocket::Impl>();
  Endpoint current = *endpoint;
  for (int redirects_left = MAX_UPGRADE_REDIRECTS;; --redirects_left) {
    auto result = attempt(*impl, current, up, tls, redirects_left, rules);
    if (!result) return fail(result.error());
    if (result->outcome == Outcome::Upgraded) {
      impl->transport = std::move(result->transport);
      break;
    }
    auto next = redirect_target(current, result->location);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return std::make_unique<PushSocket>(std::move(impl));
}

bool holds_accounts(const std::vector<DxTradeMessage>& messages) {
  for (const auto& m : messages) {
    if (std::holds_alternative<message::Accounts>(m)) return true;
  }
  return false;
}

enum class Step { Continue, SawAccounts, Stop };

// One read of the initial read or the drain: a text frame is applied to the
// state; only a close frame or a read error stops the loop.
Step read_and_apply(PushSocket::Impl& impl, AppState& state, std::string* tracking,
                    Clock::time_point stop_at) {
  auto read = impl.read(stop_at);
  switch (read.kind) {
    case ReadKind::Text: {
      auto [id, messages] = parse_atmosphere_frame(read.text);
      if (tracking && id && tracking->empty()) *tracking = std::move(*id);
      bool accounts = holds_accounts(messages);
      for (auto& m : messages) apply_message(state, std::move(m));
      return accounts ? Step::SawAccounts : Step::Continue;
    }
    case ReadKind::Ignored:
    case ReadKind::TimedOut:
      return Step::Continue;
    case ReadKind::Closed:
    case ReadKind::Failed:
      return Step::Stop;
  }
  return Step::Stop;
}

long long whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

event::Link link_event(event::LinkStatus status, std::string reason) {
  event::Link link;
  link.status = status;
  link.reason = std::move(reason);
  link.since_ms = epoch_now_ms();
  return link;
}

// Ends the thread's link: closes the socket and says why on the channel.
void end_link(PushSocket::Impl& impl, Sender<BrokerEvent>& events, std::string why) {
  impl.close();
  events.send(link_event(event::LinkStatus::Disconnected, std::move(why)));
}

void reader_loop(const std::shared_ptr<PushSocket>& socket, Sender<BrokerEvent> events,
                 const StreamOptions& options, const std::atomic<bool>& stop) {
  PushSocket::Impl& impl = socket->impl();
  impl.read_timeout = options.tick;
  impl.last_traffic = Clock::now();
  impl.transport->on_control([&impl] { impl.last_traffic = Clock::now(); });
  std::optional<Clock::time_point> probe_sent;
  bool stale = false;
  // The observer sees every batch before it goes out, and an empty one at
  // every quiet tick, so what it settles by time alone (an order given up
  // on) is said while the platform sends nothing.
  std::vector<BrokerEvent> batch;
  auto send_batch = [&] {
    if (options.observe) options.observe(batch);
    for (auto& e : batch) {
      if (!events.send(std::move(e))) return false;
    }
    batch.clear();
    return true;
  };
  for (;;) {
    // The program ends the session: nothing more is said on the channel.
    if (stop.load()) {
      impl.close(STOP_CLOSE_GRACE);
      return;
    }
    auto read = impl.read();
    switch (read.kind) {
      case ReadKind::TimedOut:
        if (!events.receiver_alive() || !send_batch()) {
          impl.close();
          return;
        }
        break;
      case ReadKind::Text: {
        // The tracking id only matters while connecting.
        auto messages = parse_atmosphere_frame(read.text).second;
        for (auto& m : messages) {
          auto converted = into_broker_events(std::move(m));
          for (auto& e : converted) batch.push_back(std::move(e));
        }
        if (!send_batch()) {
          impl.close();
          return;
        }
        break;
      }
      case ReadKind::Ignored:
        break;
      case ReadKind::Closed:
        end_link(impl, events, "the platform closed the push channel");
        return;
      case ReadKind::Failed:
        end_link(impl, events, "push channel: " + describe_failure(impl.read_ec));
        return;
    }

    const auto now = Clock::now();
    const auto silent_for = now - impl.last_traffic;
    if (probe_sent && impl.last_traffic >= *probe_sent) probe_sent.reset();
    if (silent_for >= options.dead_after) {
      end_link(impl, events,
               fmt::format("the platform was silent for {} s", whole_seconds(silent_for)));
      return;
    }
    if (!probe_sent && silent_for >= options.probe_after) {
      probe_sent = now;
      impl.ping();
    }
    const bool unanswered = probe_sent && now - *probe_sent >= options.answer_within;
    if (unanswered != stale) {
      stale = unanswered;
      auto link = stale ? link_event(event::LinkStatus::Stale, "the platform does not answer")
                        : link_event(event::LinkStatus::Connected, "");
      if (!events.send(std::move(link))) {
        impl.close();
        return;
      }
    }
  }
}

}  // namespace

Result<Handshake> handshake(const std::string& base, const std::string& cookie_header,
                            const HandshakeOptions& options) {
  auto socket = open_push_socket(base, cookie_header, options.tls,
                                 StepRules{options.step_timeout, options.cancel});
  if (!socket) return fail(socket.error());
  Handshake out{AppState::new_state(), std::string(), std::move(*socket)};
  PushSocket::Impl& impl = out.socket->impl();
  impl.read_timeout = options.read_timeout;

  const auto deadline = Clock::now() + options.initial_deadline;
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };
  // A cancellable attempt reads in short slices so the flag is seen soon.
  auto slice_end = [&](Clock::time_point end) {
    constexpr std::chrono::milliseconds CANCEL_SLICE{100};
    return options.cancel ? std::min(end, Clock::now() + CANCEL_SLICE) : end;
  };
  bool settle = false;
  while (Clock::now() <= deadline && !cancelled()) {
    auto step = read_and_apply(impl, out.state, &out.tracking_id, slice_end(deadline));
    if (step == Step::Stop) break;
    if (step == Step::SawAccounts) {
      settle = true;
      break;
    }
  }
  if (settle) {
    // The platform sends the account's snapshots right after the account
    // list; give them a moment to arrive.
    const auto settle_end = Clock::now() + options.settle;
    while (Clock::now() <= settle_end && !cancelled()) {
      if (read_and_apply(impl, out.state, &out.tracking_id, slice_end(settle_end)) == Step::Stop) {
        break;
      }
    }
  }
  if (cancelled()) {
    impl.close();
    return fail(Error::websocket("connection attempt cancelled"));
  }
  out.state.status = "Connected";
  out.state.connected = true;
  return out;
}

void drain_messages(PushSocket& socket, AppState& state, std::chrono::milliseconds total,
                    std::chrono::milliseconds read_timeout) {
  PushSocket::Impl& impl = socket.impl();
  const auto previous = impl.read_timeout;
  impl.read_timeout = read_timeout;
  const auto end = Clock::now() + total;
  while (Clock::now() < end) {
    if (read_and_apply(impl, state, nullptr, end) == Step::Stop) break;
  }
  impl.read_timeout = previous;
}

void set_read_timeout(PushSocket& socket, std::chrono::milliseconds timeout) {
  socket.impl().read_timeout = timeout;
}

void close_socket(PushSocket& socket) { socket.impl().close(); }

Result<void> write_user_settings(PushSocket& socket,
                                 const std::map<std::string, std::string>& settings) {
  std::string text = user_settings_json(settings);
  diag_debug(fmt::format("[ws] Writing user settings: {}\n", text));
  return socket.impl().write_text(std::move(text));
}

PushReader::~PushReader() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.detach();
}

Result<void> PushReader::start(std::shared_ptr<PushSocket> socket, Sender<BrokerEvent> events,
                               StreamOptions options) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || ended_.valid()) {
    return fail(Error::websocket("The push reader was started already"));
  }
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  try {
    // The thread shares ownership of the socket and the stop flag, so
    // nothing it touches is freed while it runs, even when it is let go.
    thread_ = std::thread([socket, stop = stop_, done, sender = std::move(events),
                           options = std::move(options)]() mutable {
      try {
        reader_loop(socket, std::move(sender), options, *stop);
      } catch (const std::exception& e) {
        diag_debug(fmt::format("[ws] push reader ended by an exception: {}\n", e.what()));
      } catch (...) {
        diag_debug("[ws] push reader ended by an unknown exception\n");
      }
      done->set_value();
    });
  } catch (const std::system_error& e) {
    return fail(Error::io(e.what()));
  }
  socket_ = std::move(socket);
  ended_ = std::move(ended);
  return {};
}

bool PushReader::stop(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  stop_->store(true);
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  // Wakes a read that waits on a quiet platform; the reader sees the flag
  // at once (or at its next tick if it was not inside a read).
  socket_->impl().interrupt();
  if (ended_.wait_for(wait) != std::future_status::ready) {
    diag_debug(fmt::format("[ws] push reader did not end within {} ms; let go\n", wait.count()));
    thread_.detach();
    return false;
  }
  thread_.join();
  socket_.reset();
  return true;
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<PushSocket> socket, StreamOptions options,
                                 std::shared_ptr<PushReader> reader)
    : socket_(std::move(socket)),
      options_(std::move(options)),
      reader_(reader ? std::move(reader) : std::make_shared<PushReader>()) {}

Result<StartedStream> DxTradeStreamer::start() && {
  if (!socket_) return fail(Error::websocket("Trying to work with closed connection"));
  auto [sender, receiver] = make_channel<BrokerEvent>();
  std::shared_ptr<PushSocket> socket(std::move(socket_));
  if (auto started = reader_->start(std::move(socket), std::move(sender), std::move(options_));
      !started) {
    return fail(started.error());
  }
  return StartedStream{std::move(receiver)};
}

}  // namespace quorell::dxtrade
