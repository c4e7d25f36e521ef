#include "push_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace quorell::dxtrade::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr int ACCEPT_PATIENCE_MS = 20000;

template <typename Stream>
class Peer final : public PeerConnection {
 public:
  Peer(Stream stream, std::string request) : ws_(std::move(stream)), request_(std::move(request)) {}

  const std::string& request() const override { return request_; }
  void answer_raw(const std::string& bytes) override {
    net::write(ws_.next_layer(), net::buffer(bytes));
    closing_shutdown();
  }
  void accept() override { ws_.accept(net::buffer(request_)); }
  void send_text(const std::string& text) override {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void send_binary(const std::string& bytes) override {
    ws_.binary(true);
    ws_.write(net::buffer(bytes));
    ws_.text(true);
  }
  void ping() override { ws_.ping({}); }
  void close() override {
    ws_.close(websocket::close_code::normal);
    // Wait for the client's answer to the close frame.
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
  }
  bool read_text(std::string& out) override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      close_had_code_ = ws_.reason().code != websocket::close_code::none;
      return false;
    }
    out = beast::buffers_to_string(buffer.data());
    return true;
  }
  bool close_had_code() const override { return close_had_code_; }

 private:
  void closing_shutdown();
  websocket::stream<Stream> ws_;
  std::string request_;
  bool close_had_code_ = false;
};

template <>
void Peer<tcp::socket>::closing_shutdown() {
  beast::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

template <>
void Peer<beast::ssl_stream<tcp::socket>>::closing_shutdown() {
  beast::error_code ec;
  ws_.next_layer().shutdown(ec);
}

// Reads the upgrade request up to its blank line, byte for byte.
template <typename Stream>
std::string read_request(Stream& stream) {
  std::string data;
  net::read_until(stream, net::dynamic_buffer(data), "\r\n\r\n");
  auto end = data.find("\r\n\r\n");
  return data.substr(0, end + 4);
}

}  // namespace

struct PushServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<ssl::context> tls;
  std::vector<Script> scripts;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> connections{0};

  void run() {
    for (auto& script : scripts) {
      try {
        // A client that never comes must not hang the test binary.
        pollfd waiting{acceptor.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, ACCEPT_PATIENCE_MS) != 1 || !(waiting.revents & POLLIN)) {
          std::lock_guard lock(mutex);
          failures.push_back("no connection came for a script");
          return;
        }
        tcp::socket socket(ioc);
        acceptor.accept(socket);
        ++connections;
        if (tls) {
          beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
          beast::error_code ec;
          stream.handshake(ssl::stream_base::server, ec);
          if (ec) {
            // The client refused the certificate: nothing more to play.
            std::lock_guard lock(mutex);
            failures.push_back("tls: " + ec.message());
            continue;
          }
          std::string request = read_request(stream);
          Peer<beast::ssl_stream<tcp::socket>> peer(std::move(stream), std::move(request));
          script(peer);
        } else {
          std::string request = read_request(socket);
          Peer<tcp::socket> peer(std::move(socket), std::move(request));
          script(peer);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        failures.push_back(e.what());
      }
    }
  }
};

PushServer::PushServer(std::vector<Script> scripts, const TlsFiles* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain);
    impl_->tls->use_private_key_file(tls->private_key, ssl::context::pem);
  }
  impl_->thread = std::thread([this] { impl_->run(); });
}

PushServer::~PushServer() {
  // Wakes an accept still waiting for a connection that never came.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short PushServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string PushServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

void PushServer::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> PushServer::failures() {
  std::lock_guard lock(impl_->mutex);
  return impl_->failures;
}

int PushServer::connections() const { return impl_->connections.load(); }

struct IdleListener::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
};

IdleListener::IdleListener() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.non_blocking(true);
}
IdleListener::~IdleListener() = default;

unsigned short IdleListener::port() const { return impl_->acceptor.local_endpoint().port(); }

bool IdleListener::has_pending_connection() {
  tcp::socket socket(impl_->ioc);
  beast::error_code ec;
  impl_->acceptor.accept(socket, ec);
  return !ec;
}

}  // namespace quorell::dxtrade::test
