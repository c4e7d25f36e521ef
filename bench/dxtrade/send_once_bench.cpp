// The cost of sending orders at most once. Three parts sit on the order's
// path: libcurl's pre-request callback that stops a silent second send, the
// registration of the order with the watch for unknown fates (before the
// send) and its release (after the answer), and a session-unique request
// number. The callback is measured in isolation: the same POST over one
// kept-alive loopback connection with and without it, in the same run, so
// both figures meet the same machine noise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dxtrade/order_payload.hpp"
#include "dxtrade/order_watch.hpp"

namespace {

using quorell::dxtrade::OrderWatch;
using quorell::dxtrade::RequestNumbers;
using quorell::dxtrade::WatchedOrder;

// Answers every request on every connection with a tiny JSON object,
// keeping connections open: a platform at its fastest.
class TinyPlatform {
 public:
  TinyPlatform() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyPlatform() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/orders/single"; }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // One request: its headers and the Content-Length body the client sends.
        for (;;) {
          const auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          const auto cl = in.find("Content-Length: ");
          const size_t body = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
          if (in.size() < end + 4 + body) break;
          in.erase(0, end + 4 + body);
          static constexpr char ANSWER[] =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
              "{\"orderId\":1}";
          (void)::send(fd, ANSWER, sizeof ANSWER - 1, MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Guard {
  int attempts = 0;
};

int on_prerequest(void* user, char*, char*, int, int) {
  auto* guard = static_cast<Guard*>(user);
  return ++guard->attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One POST per iteration over a kept-alive connection; arg 1 adds the
// at-most-once callback.
void BM_PostOverKeptAliveConnection(benchmark::State& state) {
  static TinyPlatform platform;
  const bool guarded = state.range(0) == 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  const std::string url = platform.url();
  const std::string body = R"({"accountId":"SIM-PAPER-1","quantity":1})";
  Guard guard;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (guarded) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &guard);
  }
  for (auto _ : state) {
    guard.attempts = 0;
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("POST failed");
  }
  curl_easy_cleanup(h);
}
BENCHMARK(BM_PostOverKeptAliveConnection)->Arg(0)->Arg(1)->UseRealTime();

WatchedOrder order() {
  WatchedOrder w;
  w.request_id = "gwt-uid-1234-0b1c2d3e";
  w.label = "Buy AAPL \u00d71 @ 189.60";
  w.account = "SIM-PAPER-1";
  w.symbol = "AAPL";
  w.side = "BUY";
  w.quantity = 1;
  w.limit_price = 189.6;
  return w;
}

// What every order adds around its send: registration and release.
void BM_WatchBeginSettle(benchmark::State& state) {
  OrderWatch watch;
  for (auto _ : state) {
    const uint64_t ticket = watch.begin(order());
    watch.settle(ticket);
  }
}
BENCHMARK(BM_WatchBeginSettle);

// A session-unique request number against the plain random one it replaces.
void BM_SessionUniqueRequestNumber(benchmark::State& state) {
  auto numbers = std::make_unique<RequestNumbers>();
  int drawn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(numbers->next());
    // A session that placed thousands of orders is still measured, but the
    // slow end (every number used) is not what a session meets.
    if (++drawn == 4500) {
      state.PauseTiming();
      numbers = std::make_unique<RequestNumbers>();
      drawn = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SessionUniqueRequestNumber);

void BM_RandomRequestNumber(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quorell::dxtrade::request_number(quorell::dxtrade::random_uuid()));
  }
}
BENCHMARK(BM_RandomRequestNumber);

}  // namespace

BENCHMARK_MAIN();
