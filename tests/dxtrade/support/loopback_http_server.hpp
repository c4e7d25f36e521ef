// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel) for the
// DXtrade connector's tests: it records every request exactly as it arrived
// (request line and header lines in order) and answers from a handler.
// Keep-alive connections are served until the client closes them.
//
// The handler runs on the server's connection threads; requests() may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorell::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  // Header lines in arrival order, name and value as sent.
  Headers headers;
  std::string body;
  // Index of the TCP connection it came on (0 for the first accepted).
  int connection = 0;

  // The value of the first header with this name (case-insensitive), or
  // nullptr.
  const std::string* header(std::string_view name) const;
  // The header names in order.
  std::vector<std::string> header_names() const;
};

struct CannedResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection instead of answering (the request was taken).
  bool drop = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base() const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

// Sets or unsets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The six proxy variables, all unset: tests on loopback must not go through a
// proxy of the machine's environment.
std::vector<std::pair<std::string, std::optional<std::string>>> no_proxy_env();

}  // namespace quorell::testing
