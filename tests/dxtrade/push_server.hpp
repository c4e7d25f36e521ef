// A small WebSocket server on 127.0.0.1 (port 0) that plays the platform's
// push endpoint in tests. It accepts connections one after another and runs
// one script per connection on its own thread; each script gets the raw
// upgrade request bytes and decides how to answer.
//
// Threads: constructed and destroyed on the test's thread; scripts run on
// the server thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorell::dxtrade::test {

// The server side of one accepted connection.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The upgrade request exactly as received, up to and including the blank
  // line.
  virtual const std::string& request() const = 0;
  // Answers with raw bytes (for refusals and redirects) and closes.
  virtual void answer_raw(const std::string& bytes) = 0;
  // Completes the WebSocket upgrade.
  virtual void accept() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void ping() = 0;
  // Sends a close frame and waits for the client's answer.
  virtual void close() = 0;
  // Reads the next data message; returns false when the client closed (then
  // close_had_code tells whether its close frame carried a status code).
  virtual bool read_text(std::string& out) = 0;
  virtual bool close_had_code() const = 0;
};

using Script = std::function<void(PeerConnection&)>;

struct TlsFiles {
  std::string certificate_chain;
  std::string private_key;
};

class PushServer {
 public:
  // One script per expected connection, in order. With tls set, the server
  // speaks wss.
  explicit PushServer(std::vector<Script> scripts, const TlsFiles* tls = nullptr);
  ~PushServer();
  PushServer(const PushServer&) = delete;
  PushServer& operator=(const PushServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT"
  std::string base() const;
  // Waits until every script has run (or the server gave up).
  void wait();
  // Failures the scripts met (empty when all went as planned).
  std::vector<std::string> failures();
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listening socket nobody answers, to check that the client never dialled
// it.
class IdleListener {
 public:
  IdleListener();
  ~IdleListener();
  unsigned short port() const;
  // True when a connection is waiting to be accepted.
  bool has_pending_connection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorell::dxtrade::test
