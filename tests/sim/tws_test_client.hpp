// A small blocking TWS API client for the simulator's tests, written from
// the wire format alone: "API\0" hello, length-prefixed NUL-separated
// fields. One test thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"

namespace quorell::testing {

using TwsFields = std::vector<std::string>;

class TwsTestClient {
 public:
  static Result<TwsTestClient> connect(uint16_t port);
  TwsTestClient(TwsTestClient&& other) noexcept;
  TwsTestClient& operator=(TwsTestClient&&) = delete;
  ~TwsTestClient();

  Result<void> send_raw(const std::string& bytes);
  Result<void> send_hello(const std::string& version_text);
  Result<void> send(const TwsFields& fields);
  // The next message's fields; "closed" at end of stream, "timeout" after wait_ms.
  Result<TwsFields> read(int wait_ms = 10000);
  // Reads messages until one satisfies the predicate (at most `limit`).
  Result<TwsFields> read_until(const std::function<bool(const TwsFields&)>& wanted,
                               int limit = 500);
  // Hello, startApi with the client id, and the reply up to nextValidId.
  // Gives the negotiated server version.
  Result<int> handshake(int64_t client_id, const std::string& version_text = "v157..178");

 private:
  explicit TwsTestClient(int fd) : fd_(fd) {}
  Result<void> fill(size_t want, int wait_ms);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quorell::testing
