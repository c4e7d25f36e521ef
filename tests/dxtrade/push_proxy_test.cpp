// The push channel behind a proxy: which proxy the environment names (the
// REST client's variables and no-proxy list), the CONNECT tunnel byte for
// byte, a proxy's refusal, and a whole handshake through a tunnelling proxy
// on loopback. A proxy the channel cannot use is an error, never a silent
// direct connection.
#include "dxtrade/push_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "dxtrade/ws.hpp"
#include "loopback_http_server.hpp"
#include "push_server.hpp"

namespace quorell::dxtrade {
namespace {

using namespace std::chrono_literals;
using quorell::testing::no_proxy_env;
using quorell::testing::ScopedEnv;

TEST(PushProxy, TheNoProxyListMatchesHostsAndTheirDomains) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"platform.example", "platform.example", true},
      {"platform.example", "PLATFORM.example", true},
      {"example", "platform.example", true},
      {".example", "platform.example", true},
      {" other.org , 127.0.0.1 ", "127.0.0.1", true},
      {"platform.example", "myplatform.example", false},
      {"platform.example", "platform.example.evil", false},
      {"", "platform.example", false},
      {",,", "platform.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(bypasses_proxy(c.list, c.host), c.bypass);
  }
}

std::string describe(const Result<std::optional<PushProxy>>& r) {
  if (!r) return "error: " + r.error().display();
  if (!*r) return "direct";
  return (*r)->host + " " + (*r)->port + " " + (*r)->credentials.value_or("-");
}

TEST(PushProxy, TheEnvironmentNamesTheProxyAsForRest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"none", {}, "direct"},
      {"http proxy with port", {{"https_proxy", "http://proxy.local:3128"}}, "proxy.local 3128 -"},
      {"bare host:port counts as http", {{"HTTP_PROXY", "proxy.local:8080"}}, "proxy.local 8080 -"},
      {"no port is 1080", {{"ALL_PROXY", "http://proxy.local"}}, "proxy.local 1080 -"},
      {"credentials are decoded", {{"HTTPS_PROXY", "http://us%40er:p%3Ass@proxy.local:3128"}},
       "proxy.local 3128 us@er:p:ss"},
      {"the first usable variable wins",
       {{"ALL_PROXY", "gopher://x"}, {"HTTPS_PROXY", "http://first:1"}, {"http_proxy", "http://second:2"}},
       "first 1 -"},
      {"no_proxy names the host", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "platform.example"}},
       "direct"},
      {"NO_PROXY of another host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}},
       "p 1 -"},
      {"a SOCKS proxy cannot carry the channel", {{"ALL_PROXY", "socks5h://user:secret@s:1080"}},
       "error: WebSocket error: the push channel cannot go through the proxy socks5h://s (only "
       "http:// proxies are supported)"},
      {"nor a TLS proxy", {{"HTTPS_PROXY", "https://p:443"}},
       "error: WebSocket error: the push channel cannot go through the proxy https://p (only "
       "http:// proxies are supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv clear(no_proxy_env());
    ScopedEnv set(c.env);
    EXPECT_EQ(describe(push_proxy_for("platform.example")), c.expected);
  }
}

// A proxy on loopback: accepts connections one at a time, records the
// CONNECT request, answers with `reply` and then, on a 2xx, relays bytes
// between the client and the named target until either side closes.
class TunnelProxy {
 public:
  explicit TunnelProxy(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(const std::string& credentials = {}) const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char c = 0;
      while (request.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
        request.push_back(c);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (reply_.rfind("HTTP/1.1 2", 0) != 0) {
        ::close(client);
        continue;
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      const auto colon = request.find(':');
      const int port = std::stoi(request.substr(colon + 1));
      const int target = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::thread up(pump, client, target);
        pump(target, client);
        up.join();
      }
      ::close(target);
      ::close(client);
    }
  }

  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(PushProxy, TheChannelGoesThroughTheProxysTunnel) {
  const std::string accounts =
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1"}]}})";
  std::string upgrade;
  test::PushServer server({[&](test::PeerConnection& peer) {
    upgrade = peer.request();
    peer.accept();
    peer.send_text("trk|" + std::to_string(accounts.size()) + "|" + accounts);
    std::string ignored;
    while (peer.read_text(ignored)) {
    }
  }});
  TunnelProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  ScopedEnv clear(no_proxy_env());
  ScopedEnv set({{"https_proxy", proxy.url("trader:s%20cret@")}});
  HandshakeOptions options;
  options.read_timeout = 50ms;
  options.initial_deadline = 5s;
  options.settle = 100ms;
  auto opened = handshake(server.base(), "JSESSIONID=abc", options);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->state.current_account_id(), "A1");
  close_socket(*opened->socket);
  server.wait();
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // "trader:s cret" in Base64.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + authority +
                                                       " HTTP/1.1\r\nHost: " + authority +
                                                       "\r\nProxy-Authorization: Basic "
                                                       "dHJhZGVyOnMgY3JldA==\r\n\r\n"});
  // The upgrade inside the tunnel is the one a direct connection sends.
  EXPECT_EQ(upgrade.rfind("GET /client/connector?", 0), 0u) << upgrade;
}

TEST(PushProxy, AProxyThatRefusesTheTunnelIsAClearError) {
  TunnelProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  ScopedEnv clear(no_proxy_env());
  ScopedEnv set({{"HTTP_PROXY", proxy.url()}});
  HandshakeOptions options;
  options.read_timeout = 50ms;
  auto opened = handshake("http://platform.invalid", "JSESSIONID=abc", options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "WebSocket error: proxy 127.0.0.1:" + proxy.url().substr(proxy.url().rfind(':') + 1) +
                " refused the tunnel: HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT platform.invalid:80 HTTP/1.1\r\nHost: "
                                     "platform.invalid:80\r\n\r\n"});
}

TEST(PushProxy, AnUnusableProxyIsAnErrorNotADirectConnection) {
  // A platform that does answer directly: the channel must not go there.
  quorell::testing::LoopbackHttpServer platform(
      [](const quorell::testing::RecordedRequest&) { return quorell::testing::CannedResponse{}; });
  ScopedEnv clear(no_proxy_env());
  ScopedEnv set({{"ALL_PROXY", std::optional<std::string>("socks5://127.0.0.1:9")}});
  auto opened = handshake(platform.base(), "JSESSIONID=abc", HandshakeOptions{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "WebSocket error: the push channel cannot go through the proxy socks5://127.0.0.1 "
            "(only http:// proxies are supported)");
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace quorell::dxtrade
