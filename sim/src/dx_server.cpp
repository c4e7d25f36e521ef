// The DXtrade listener, HTTP sessions and WebSocket push sessions (see
// dx_server.hpp). The only translation unit of the simulator that includes
// Boost.Beast. All handlers run on the io_context's one thread.
#include "dx_server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>

namespace quorell::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A larger request body, above 8388608 bytes, ends the read with an error, and on_read then closes
// the connection without an answer.
constexpr size_t BODY_LIMIT = size_t{8} * 1024 * 1024;

// Copies everything out of the Beast request, because on_read may later move that request into a
// push session while the record is still in use. Repeated header names stay separate entries. The
// arrival time is left for on_read to fill in.
HttpRequestRecord to_record(const http::request<http::string_body>& req) {
  HttpRequestRecord r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// One WebSocket push connection. Each pending read, write or timer holds a shared_ptr to the
// session, so it lives as long as work is outstanding. The platform and the faults are kept as a
// bare reference and pointer and must outlive it.
template <class Stream>
class PushSession : public std::enable_shared_from_this<PushSession<Stream>> {
 public:
  PushSession(Stream&& stream, DxPlatform& platform, std::string token, const LinkFaults* faults)
      : ws_(std::move(stream)), platform_(platform), token_(std::move(token)), faults_(faults) {}

  void run(http::request<http::string_body> req) {
    // The WebSocket layer runs its own time-outs, set below; the TCP stream's deadline would
    // otherwise cut off a long-lived channel.
    beast::get_lowest_layer(ws_).expires_never();
    // No idle time-out: a quiet market may leave the channel silent for long.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quorell-sim"); }));
    // The HTTP session has already read the upgrade request, so the handshake answers this one
    // instead of reading another from the socket.
    ws_.async_accept(req,
                     [self = this->shared_from_this()](error_code ec) { self->on_accept(ec); });
  }

 private:
  // The platform gets its sink only after the handshake, because messages can be written only to
  // an open WebSocket. On failure nothing was attached, and the session ends with its last
  // shared_ptr.
  void on_accept(error_code ec) {
    if (ec) return;
    // The sink's callbacks hold the session weakly, so a sink that outlives the session does
    // nothing instead of keeping the socket open.
    std::weak_ptr<PushSession> weak = this->shared_from_this();
    PushSink sink{[weak](const std::string& text) {
                    if (auto self = weak.lock()) self->send(text);
                  },
                  [weak] {
                    if (auto self = weak.lock()) self->drop();
                  },
                  [weak] {
                    if (auto self = weak.lock()) self->go_silent();
                  }};
    id_ = platform_.attach_push(token_, std::move(sink));
    do_read();
  }

  // One read stays outstanding for the life of the session. Beast handles pings and close frames
  // inside a read, so without it they would go unanswered and a lost connection would pass
  // unnoticed.
  void do_read() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
  }

  // Text goes to the platform under this session's id; binary messages are discarded. The buffer
  // must be emptied before the next read, because async_read appends to it and the old message
  // would stand in front of the new one.
  void on_read(error_code ec) {
    if (ec) {
      finish();
      return;
    }
    if (ws_.got_text()) platform_.on_push_text(id_, beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    do_read();
  }

  // A WebSocket stream allows one outstanding write, so only the message that finds the queue
  // empty starts one, and on_write chains the rest. Of A, B and C sent in a row, A starts writing
  // while B and C wait their turn.
  void send(const std::string& text) {
    if (closed_) return;
    queue_.push_back(text);
    if (queue_.size() == 1) do_write();
  }

  // The buffer points into the front string, which therefore stays queued until on_write. Adding
  // to the back of a deque leaves references to its elements valid.
  void do_write() {
    ws_.text(true);
    ws_.async_write(
        asio::buffer(queue_.front()),
        [self = this->shared_from_this()](error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    if (ec) {
      finish();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty() && !closed_) do_write();
  }

  // Cuts the TCP connection without a WebSocket close handshake. The pending read then fails, and
  // on_read calls finish, which detaches the session from the platform.
  void drop() {
    closed_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // A failed read and a failed write can both lead here, so id_ goes back to 0 and a second call
  // detaches nothing.
  void finish() {
    closed_ = true;
    if (id_ != 0) platform_.detach_push(id_);
    id_ = 0;
  }

  // A half-open link: nothing more is written, and the socket stops taking
  // bytes in (so no pong answers a ping), yet no FIN or RST goes out. The
  // session keeps its socket until the silence ends.
  void go_silent() {
    closed_ = true;
    // Shutting down the receive side ends the pending read and its hold on the session, so the
    // session holds itself through the silence. The timer callback has to reset this reference, or
    // the session and its socket would never be released.
    silent_self_ = this->shared_from_this();
    ::shutdown(beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RD);
    hold_while_silent();
  }

  void hold_while_silent() {
    // The fault state is polled every 200 ms, so the socket closes up to about that long after the
    // silence ends. With no fault state the first tick closes it. The callback holds the timer
    // too, since destroying it would cancel the wait.
    auto timer =
        std::make_shared<asio::steady_timer>(ws_.get_executor(), std::chrono::milliseconds(200));
    timer->async_wait([self = this->shared_from_this(), timer](error_code) {
      if (self->faults_ != nullptr && self->faults_->push_silent()) {
        self->hold_while_silent();
        return;
      }
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      self->silent_self_.reset();
    });
  }

  websocket::stream<Stream> ws_;
  DxPlatform& platform_;
  std::string token_;
  const LinkFaults* faults_;
  int id_ = 0;
  bool closed_ = false;
  beast::flat_buffer buffer_;
  // The front entry is the message being written; the others wait in sending order.
  std::deque<std::string> queue_;
  std::shared_ptr<PushSession> silent_self_;
};

// Owned by the Listener and used by reference in its HTTP sessions, so it must outlive them.
struct Shared {
  DxServer::Handler handler;
  DxPlatform& platform;
  const LinkFaults* faults = nullptr;
};

// One HTTP connection, run as a loop: do_read, read_request, on_read and the answer, whose
// completion goes back to do_read or closes. Requests are handled one at a time; buffer_ may
// already hold the start of the next.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Shared& shared)
      : stream_(std::move(stream)), shared_(shared), idle_timer_(stream_.get_executor()) {}

  void run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(idle());
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->do_read();
                              });
    } else {
      do_read();
    }
  }

 private:
  // Waits until the next request's first byte can be read, so its record
  // carries that moment (benchmarks time the client against it). Over TLS
  // the engine may already hold the request's bytes, so a wait on the socket
  // could stall: there the time is taken when the whole request is read.
  void do_read() {
    if (std::is_same_v<Stream, TlsStream> || buffer_.size() > 0) {
      // Bytes left in the buffer belong to a request that has already begun to arrive, so its time
      // is now. The 0 of an empty TLS buffer makes on_read take the time once the request is
      // complete.
      received_ns_ = buffer_.size() > 0 ? steady_now_ns() : 0;
      read_request();
      return;
    }
    // An idle connection is closed after the platform's keep-alive time;
    // the client learns it from the closed socket.
    idle_timer_.expires_after(idle());
    // Cancelling the timer ends this wait with an error, so close runs only when the idle time has
    // really passed.
    idle_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
          self->idle_timer_.cancel();
          if (ec) {
            self->close();
            return;
          }
          self->received_ns_ = steady_now_ns();
          self->read_request();
        });
  }

  // A parser serves a single message, so each request gets a new one. The buffer is kept, because
  // a read may run past the end of one request into the next.
  void read_request() {
    parser_.emplace();
    parser_->body_limit(BODY_LIMIT);
    beast::get_lowest_layer(stream_).expires_after(idle());
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec) {
      close();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    HttpRequestRecord record = to_record(req);
    record.received_ns = received_ns_ != 0 ? received_ns_ : steady_now_ns();
    HttpAnswer answer;
    bool keep_alive = req.keep_alive();
    // A platform that refuses connections: only the control API answers.
    if (shared_.faults != nullptr && shared_.faults->refusing_push() &&
        record.target.rfind("/__sim/", 0) != 0) {
      // The prefix test above comes before the upgrade check, so push upgrades are cut off here as
      // well as plain requests.
      close();
      return;
    }
    // No refusal means the upgrade may go ahead. Otherwise the refusal is sent as an ordinary HTTP
    // answer and the connection closes after it.
    if (websocket::is_upgrade(req)) {
      std::string token;
      auto refusal = shared_.platform.check_push_upgrade(record, token);
      if (!refusal) {
        beast::get_lowest_layer(stream_).expires_never();
        // cppcheck-suppress accessMoved ; the stream moves to the push session, then we return
        std::make_shared<PushSession<Stream>>(std::move(stream_), shared_.platform, token,
                                              shared_.faults)
            ->run(std::move(req));
        // stream_ has been moved away and must not be touched again. Nothing is pending on this
        // session, so it ends when its handler returns.
        return;
      }
      answer = std::move(*refusal);
      keep_alive = false;
    } else {
      answer = shared_.handler(record);
    }
    // A raw answer bypasses Beast: the status, headers and keep-alive choice are ignored, and the
    // connection closes afterwards.
    if (answer.raw) {
      write_raw(std::move(answer.raw), 0);
      return;
    }
    // Shared with the completion handler, because async_write refers to the response until it has
    // finished.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), req.version());
    res->set(http::field::server, "quorell-sim");
    res->set(http::field::content_type, answer.content_type);
    // insert adds a line where set would replace one, so an answer can carry the same header name
    // several times.
    for (const auto& [name, value] : answer.headers) res->insert(name, value);
    res->keep_alive(keep_alive);
    res->body() = std::move(answer.body);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res, keep_alive](error_code ec, size_t) {
                        if (ec || !keep_alive) {
                          self->close();
                          return;
                        }
                        self->do_read();
                      });
  }

  // A hostile answer: the bytes as they are (all at once, or one at a time
  // with a pause), then the connection closes.
  void write_raw(std::shared_ptr<const RawAnswer> raw, size_t at) {
    const bool dribble = raw->byte_gap.count() > 0;
    // With a gap this is one byte, or 0 at the end; without one it is the whole answer. Five
    // dribbled bytes go out at offsets 0 to 4, and then at + n = 5 closes. An empty answer closes
    // with nothing written.
    const size_t n = dribble ? std::min<size_t>(1, raw->bytes.size() - at) : raw->bytes.size();
    if (n == 0) {
      close();
      return;
    }
    asio::async_write(stream_, asio::buffer(raw->bytes.data() + at, n),
                      [self = this->shared_from_this(), raw, at, n](error_code ec, size_t) {
                        if (ec || at + n >= raw->bytes.size()) {
                          self->close();
                          return;
                        }
                        auto timer = std::make_shared<asio::steady_timer>(
                            self->stream_.get_executor(), raw->byte_gap);
                        timer->async_wait([self, raw, at, n, timer](error_code) {
                          self->write_raw(raw, at + n);
                        });
                      });
  }

  // May run twice: when the idle timer closes the socket, the pending wait fails and closes it
  // again, which only yields ignored errors. Over TLS just the TCP connection is ended, with no
  // TLS closing message.
  void close() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // Asked anew for each wait, so a changed idle time also reaches connections that are already
  // open, from their next wait on.
  std::chrono::milliseconds idle() const { return shared_.platform.behaviour().http_idle; }

  Stream stream_;
  Shared& shared_;
  asio::steady_timer idle_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  int64_t received_ns_ = 0;
};

class Listener : public DxServer {
 public:
  Listener(asio::io_context& io, Handler handler, DxPlatform& platform, const LinkFaults* faults)
      : acceptor_(io),
        shared_{std::move(handler), platform, faults},
        tls_(ssl::context::tls_server) {}

  Result<void> open(uint16_t port, std::optional<TlsIdentity> tls) {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail(
          Error::io(fmt::format("dxtrade: listen on 127.0.0.1:{}: {}", port, ec.message())));
    }
    if (tls) {
      use_tls_ = true;
      // The chain comes before the key, because OpenSSL checks a new key against the certificate
      // already loaded.
      tls_.use_certificate_chain(asio::buffer(tls->certificate_chain_pem), ec);
      if (!ec) tls_.use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem, ec);
      if (ec) return fail(Error::io(fmt::format("dxtrade: TLS identity: {}", ec.message())));
    }
    // Accepting starts last, so no connection arrives before the TLS identity is in place.
    do_accept();
    return {};
  }

  // Asks the socket itself, so after opening port 0 it gives the port the system picked.
  uint16_t port() const override { return acceptor_.local_endpoint().port(); }

 private:
  void do_accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      // Destroying the listener aborts the pending accept, and this handler may run after that, so
      // it must return before using any member. Other errors lose one connection and accepting
      // goes on.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        error_code ignored;
        // Without this, small writes such as short push messages or single dribbled bytes could be
        // held back and sent together.
        socket.set_option(tcp::no_delay(true), ignored);
        if (use_tls_) {
          std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), tls_), shared_)
              ->run();
        } else {
          std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), shared_)
              ->run();
        }
      }
      do_accept();
    });
  }

  tcp::acceptor acceptor_;
  Shared shared_;
  ssl::context tls_;
  bool use_tls_ = false;
};

}  // namespace

// The io_context, platform and faults are not copied and must outlive the server and its sessions.
// If opening fails, the listener is destroyed here and the caller gets its error.
Result<std::unique_ptr<DxServer>> DxServer::start(asio::io_context& io, uint16_t port,
                                                  Handler handler, DxPlatform& platform,
                                                  std::optional<TlsIdentity> tls,
                                                  const LinkFaults* faults) {
  auto listener = std::make_unique<Listener>(io, std::move(handler), platform, faults);
  auto opened = listener->open(port, std::move(tls));
  if (!opened) return fail(opened.error());
  return std::unique_ptr<DxServer>(std::move(listener));
}

}  // namespace quorell::sim
