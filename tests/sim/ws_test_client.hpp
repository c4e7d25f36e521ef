// A deliberately small RFC 6455 client for the simulator's tests, written
// apart from the simulator's own WebSocket code so that a shared
// misunderstanding of the wire cannot hide. Blocking; one test thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorell::testing {

class WsTestClient {
 public:
  // Sends the upgrade request for `target` with the given extra headers; on
  // a refused upgrade the error text is the answer's status line.
  static Result<WsTestClient> connect(
      uint16_t port, const std::string& target,
      const std::vector<std::pair<std::string, std::string>>& headers);
  WsTestClient(WsTestClient&& other) noexcept;
  WsTestClient& operator=(WsTestClient&&) = delete;
  ~WsTestClient();

  // The next text message; "closed" when the peer closed or dropped the
  // connection; "timeout" after wait_ms without a message.
  Result<std::string> read_text(int wait_ms = 10000);
  // Reads text messages until one satisfies the predicate (at most `limit`).
  Result<std::string> read_until(const std::function<bool(const std::string&)>& wanted,
                                 int limit = 200);
  Result<void> send_text(const std::string& text);

 private:
  explicit WsTestClient(int fd) : fd_(fd) {}
  Result<void> fill(size_t want, int wait_ms);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quorell::testing
