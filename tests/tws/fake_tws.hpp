// A scripted TWS peer for tests: listens on 127.0.0.1 port 0, accepts one
// client and lets the test read the client's hello and messages and write
// raw bytes or framed fields back. Every read is bounded, so a client that
// sends nothing fails the test instead of hanging it. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tws_test {

// "a|b|" -> "a\0b\0": tests write TWS fields with '|' for the NUL.
std::string nul(std::string_view piped);
// The reverse, for readable failure output.
std::string piped(std::string_view with_nuls);

class FakeTws {
 public:
  FakeTws();
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  uint16_t port() const { return port_; }

  // Waits for the client's connection.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads exactly n bytes; nullopt on timeout or close.
  std::optional<std::string> read_bytes(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads "API\0" + length + text and returns the text.
  std::optional<std::string> read_hello();
  // Reads one framed message and returns it in '|' form.
  std::optional<std::string> read_message(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the client closed its side (read gives end of file) in time.
  bool wait_client_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // True once a read saw the client close its side.
  bool peer_closed() const { return peer_closed_; }

  void send_raw(const std::string& bytes);
  // Frames the '|' form and sends it.
  void send(std::string_view piped_fields);
  void close_client();

  // accept, read the hello, answer the version, read startApi, send
  // managedAccounts and nextValidId. Returns the startApi message.
  std::optional<std::string> handshake(int version = 178, const std::string& accounts = "DU111",
                                       int next_id = 1);

 private:
  // Reads until `pending_` holds n bytes; false on timeout or close. Bytes
  // stay buffered across a timeout, so a slow message is never cut.
  bool fill(std::size_t n, std::chrono::milliseconds timeout);

  std::string pending_;
  bool peer_closed_ = false;
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tws_test
