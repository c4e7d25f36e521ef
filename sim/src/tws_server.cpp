// TCP plumbing of the simulated TWS gateway (see tws_server.hpp).
#include "tws_server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "http_types.hpp"

namespace quorell::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One client socket joined to one gateway session. Pending reads and writes hold a shared_ptr and
// so keep the object alive; it goes away once no handler is left.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, tws::Gateway& gateway, const LinkFaults* faults)
      : socket_(std::move(socket)), gateway_(gateway), faults_(faults) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist.
  // The gateway gets weak pointers, so its stored callbacks neither keep a dead connection alive
  // nor touch it. The session is opened before the first read so that id_ is valid when bytes
  // arrive.
  void run() {
    std::weak_ptr<Connection> weak = shared_from_this();
    id_ = gateway_.open_session(
        [weak](const std::string& bytes) {
          if (auto self = weak.lock()) self->send(bytes);
        },
        [weak] {
          if (auto self = weak.lock()) self->close_now();
        });
    do_read();
  }

 private:
  void do_read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) {
                                self->finish();
                                return;
                              }
                              // A silent gateway reads what comes and answers nothing.
                              if (self->silent()) {
                                // Reading goes on so that a disconnect is still noticed; the bytes
                                // themselves are lost to the gateway.
                                self->do_read();
                                return;
                              }
                              self->gateway_.on_bytes(self->id_, self->buf_, n, steady_now_ns());
                              // on_bytes may have closed this client through close_now, in which
                              // case no new read may start.
                              if (!self->closed_) self->do_read();
                            });
  }

  // Asked anew on each read and send, so the fault can be switched while clients are connected. A
  // null faults_ means no faults.
  bool silent() const { return faults_ != nullptr && faults_->tws_silent(); }

  void send(const std::string& bytes) {
    // Messages sent while silent are dropped, not kept for later.
    if (closed_ || silent()) return;
    queue_.push_back(bytes);
    // A size of 1 means that no write was running. Otherwise the running write's handler picks
    // this message up, which keeps writes from overlapping and frames in order.
    if (queue_.size() == 1) do_write();
  }

  void do_write() {
    // The buffer only points into the front string, so that entry stays queued until the write
    // completes. Appending to a deque does not move its existing elements.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) {
                          self->finish();
                          return;
                        }
                        self->queue_.pop_front();
                        if (!self->queue_.empty()) {
                          self->do_write();
                        } else if (self->close_after_write_) {
                          self->hard_close();
                        }
                      });
  }

  // The gateway closes a client: what it already wrote (an error 326, say)
  // goes out first; a drop from the control API closes at once.
  void close_now() {
    // Set first so that finish(), when it runs later, does not report the close back to the
    // gateway that asked for it.
    gateway_closed_ = true;
    if (queue_.empty()) {
      hard_close();
    } else {
      close_after_write_ = true;
    }
    // Stops further sends and reads, while do_write still empties the queue and then closes the
    // socket.
    closed_ = true;
  }

  void hard_close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // A failed read and a failed write can both end here; the flag makes sure close_session is
  // called at most once.
  void finish() {
    if (!gateway_closed_) gateway_.close_session(id_);
    gateway_closed_ = true;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  tws::Gateway& gateway_;
  const LinkFaults* faults_;
  int id_ = 0;
  char buf_[16384]{};
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool gateway_closed_ = false;
  bool close_after_write_ = false;
};

class Listener : public TwsServer {
 public:
  Listener(asio::io_context& io, tws::Gateway& gateway, const LinkFaults* faults)
      : acceptor_(io), gateway_(gateway), faults_(faults) {}

  // Each step runs only if the one before succeeded, so ec keeps the first failure. Port 0 lets
  // the system choose a free port, which port() then reports.
  Result<void> open(uint16_t port) {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fail(Error::io(fmt::format("tws: listen on 127.0.0.1:{}: {}", port, ec.message())));
    do_accept();
    return {};
  }

  uint16_t port() const override { return acceptor_.local_endpoint().port(); }

 private:
  void do_accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      // This test must stay first: destroying the listener cancels the accept, and the handler
      // then runs with `this` already gone.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        error_code ignored;
        if (faults_ != nullptr && faults_->refusing_tws()) {
          // A gateway that is down: the connection closes at once.
          socket.close(ignored);
        } else {
          socket.set_option(tcp::no_delay(true), ignored);
          // The temporary pointer may go at once, because the read started by run() holds its own.
          std::make_shared<Connection>(std::move(socket), gateway_, faults_)->run();
        }
      }
      // Accepts again after other errors and after refused clients too, so one failed connection
      // does not stop the listener.
      do_accept();
    });
  }

  tcp::acceptor acceptor_;
  tws::Gateway& gateway_;
  const LinkFaults* faults_;
};

}  // namespace

// The io_context, the gateway and the faults are kept by reference or pointer and must outlive the
// server. If listening fails, the listener is destroyed and the caller gets the error.
Result<std::unique_ptr<TwsServer>> TwsServer::start(asio::io_context& io, uint16_t port,
                                                    tws::Gateway& gateway,
                                                    const LinkFaults* faults) {
  auto listener = std::make_unique<Listener>(io, gateway, faults);
  auto opened = listener->open(port);
  if (!opened) return fail(opened.error());
  return std::unique_ptr<TwsServer>(std::move(listener));
}

}  // namespace quorell::sim
