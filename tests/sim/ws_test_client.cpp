// The tests' small WebSocket client (see ws_test_client.hpp).
#include "ws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace quorell::testing {

// Opens a WebSocket over loopback with an HTTP upgrade, then exchanges text messages with the
// server. connect hands out a client only after checking the 101 status line and the accept value,
// and keeps whatever followed the answer in buffer_. From then on read_text cuts frames off the
// front of that buffer, calling fill when it runs short, and joins fragments into one message;
// read_until repeats this until a message matches. send_text writes a single masked frame. The
// descriptor has one owner at a time, so a move takes it from the source.
WsTestClient::WsTestClient(WsTestClient&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

WsTestClient::~WsTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WsTestClient> WsTestClient::connect(
    uint16_t port, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::websocket("socket failed"));
  WsTestClient client(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::websocket("connect failed"));
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  request += "\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return fail(Error::websocket("send failed"));
  }
  while (client.buffer_.find("\r\n\r\n") == std::string::npos) {
    // Asking for one byte more than is held forces at least one receive. The search then covers
    // the whole buffer again, so a blank line split between two receives is still found.
    auto more = client.fill(client.buffer_.size() + 1, 10000);
    if (!more) return fail(more.error());
  }
  const size_t end = client.buffer_.find("\r\n\r\n");
  const std::string head = client.buffer_.substr(0, end);
  const std::string status_line = head.substr(0, head.find("\r\n"));
  if (status_line != "HTTP/1.1 101 Switching Protocols") return fail(Error::websocket(status_line));
  // The accept value of the RFC's own sample key.
  if (head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
    return fail(Error::websocket("wrong Sec-WebSocket-Accept"));
  }
  // Removes the head and its four-byte terminator only; a frame that came in the same receive must
  // stay for read_text.
  client.buffer_.erase(0, end + 4);
  return client;
}

Result<void> WsTestClient::fill(size_t want, int wait_ms) {
  while (buffer_.size() < want) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) return fail(Error::websocket("timeout"));
    if (ready < 0) return fail(Error::websocket("poll failed"));
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::websocket("closed"));
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> WsTestClient::read_text(int wait_ms) {
  std::string message;
  for (;;) {
    // Two bytes are the smallest frame header and tell how long the rest of the header is.
    auto got = fill(2, wait_ms);
    if (!got) return fail(got.error());
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    if ((b1 & 0x80) != 0) return fail(Error::websocket("server frame is masked"));
    // Values up to 125 are the length itself, 126 means that two more bytes hold it and 127 that
    // eight do, high byte first. Bytes 126, 1, 0 therefore give a length of 256 and a header of 4.
    uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (auto r = fill(4, wait_ms); !r) return fail(r.error());
      length =
          (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (length == 127) {
      if (auto r = fill(10, wait_ms); !r) return fail(r.error());
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
      header = 10;
    }
    // The frame is consumed only once it is complete, so a timeout here leaves it whole in the
    // buffer.
    if (auto r = fill(header + length, wait_ms); !r) return fail(r.error());
    const std::string payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    const int opcode = b0 & 0x0F;
    if (opcode == 8) return fail(Error::websocket("closed"));
    // Control frames may arrive between the fragments of a message, so their payload is skipped
    // and the text gathered so far is kept. No pong is sent in reply.
    if (opcode == 9 || opcode == 10) continue;  // ping/pong
    message += payload;
    // The top bit marks the final fragment: "Hel" without it and then "lo" with it return "Hello".
    if ((b0 & 0x80) != 0) return message;
  }
}

Result<std::string> WsTestClient::read_until(const std::function<bool(const std::string&)>& wanted,
                                             int limit) {
  for (int i = 0; i < limit; ++i) {
    auto text = read_text();
    if (!text) return fail(text.error());
    if (wanted(*text)) return text;
  }
  return fail(Error::websocket("no wanted message"));
}

Result<void> WsTestClient::send_text(const std::string& text) {
  std::string frame;
  // Final fragment (0x80) with the text opcode (1), so each message goes out as one frame.
  frame.push_back(static_cast<char>(0x81));
  // The second byte also carries the mask bit. A text of 125 bytes is the last to fit its length
  // there; 126 bytes are written as 0xFE, 0x00, 0x7E.
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  std::random_device rd;
  unsigned char mask[4];
  // RFC 6455 requires client frames to be masked, with a fresh key for each frame.
  for (auto& m : mask) m = static_cast<unsigned char>(rd() & 0xFF);
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // The four key bytes repeat along the text, so byte 5 uses mask[1]. The server applies the same
  // XOR to get the text back.
  for (size_t i = 0; i < text.size(); ++i)
    frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return fail(Error::websocket("send failed"));
  }
  return {};
}

}  // namespace quorell::testing
