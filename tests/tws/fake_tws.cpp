// A scripted TWS peer for tests (see fake_tws.hpp).
#include "fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tws_test {

// Plays the server side of one TCP connection, with messages framed by a four-byte big-endian
// length. Everything read passes through fill, which gathers bytes in pending_, and the readers
// take whole pieces from its front, so surplus bytes wait for the next read. The hello has to be
// read before the first message because its layout differs. Outgoing fields are written with '|'
// and turned into NULs before framing, so a field can't itself contain '|'.
std::string nul(std::string_view piped_text) {
  std::string out(piped_text);
  for (char& c : out) {
    if (c == '|') c = '\0';
  }
  return out;
}

std::string piped(std::string_view with_nuls) {
  std::string out(with_nuls);
  for (char& c : out) {
    if (c == '\0') c = '|';
  }
  return out;
}

FakeTws::FakeTws() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so tests running side by side don't collide. The
  // chosen number is read back below.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("fake TWS cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

FakeTws::~FakeTws() {
  close_client();
  if (listener_ >= 0) ::close(listener_);
}

bool FakeTws::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  // The wait happens in poll, because accept4 on its own would block without limit when no client
  // comes.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

bool FakeTws::fill(std::size_t n, std::chrono::milliseconds timeout) {
  // One deadline covers all rounds of the loop, so a client that trickles bytes can't extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || conn_ < 0) return false;
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
    // Zero means the client closed its side and a negative value means an error. Both count as
    // closed from here on.
    if (got <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::optional<std::string> FakeTws::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  // On failure nothing is removed, so a later call can still use the bytes that did arrive.
  if (!fill(n, timeout)) return std::nullopt;
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

namespace {
uint32_t be32(const std::string& b) {
  // Going through unsigned char keeps bytes from 0x80 up positive, otherwise sign extension would
  // spoil the higher bits. The bytes 0, 0, 1, 2 give 256 + 2 = 258.
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
std::string be32_bytes(uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}
}  // namespace

std::optional<std::string> FakeTws::read_hello() {
  auto head = read_bytes(8);
  // The explicit length 4 keeps the NUL in the comparison. The other four of the eight bytes are
  // the length of the text that follows.
  if (!head || head->substr(0, 4) != std::string("API\0", 4)) return std::nullopt;
  return read_bytes(be32(head->substr(4)));
}

std::optional<std::string> FakeTws::read_message(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(4, timeout)) return std::nullopt;
  // The length is only looked at, not removed. If the body is late, the frame stays whole in
  // pending_ and the next call starts again at its header.
  const std::size_t length = be32(pending_.substr(0, 4));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The body gets the time the header left over, but at least 1 ms.
  if (!fill(4 + length, std::max(left, std::chrono::milliseconds(1)))) return std::nullopt;
  std::string body = pending_.substr(4, length);
  pending_.erase(0, 4 + length);
  return piped(body);
}

bool FakeTws::wait_client_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peer_closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Unread messages are thrown away here. Emptying the buffer makes the fill below ask for one
    // byte, which forces a real read that can notice the close.
    pending_.clear();
    fill(pending_.size() + 1, left);
  }
  return true;
}

void FakeTws::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would otherwise end the test process.
    ssize_t n = ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void FakeTws::send(std::string_view piped_fields) {
  std::string payload = nul(piped_fields);
  // The length counts the payload without its own four bytes: "9|1|1|" is sent as 0, 0, 0, 6 and
  // then six bytes.
  send_raw(be32_bytes(static_cast<uint32_t>(payload.size())) + payload);
}

void FakeTws::close_client() {
  if (conn_ >= 0) {
    ::close(conn_);
    // Resetting to -1 makes a second call harmless, so the destructor can follow an explicit
    // close.
    conn_ = -1;
  }
}

std::optional<std::string> FakeTws::handshake(int version, const std::string& accounts,
                                              int next_id) {
  // The order is fixed: the version answer goes out only after the hello, and the accounts and
  // next id only after startApi has arrived. A failed read ends the handshake at that point.
  if (!accept() || !read_hello()) return std::nullopt;
  send(std::to_string(version) + "|20250425 15:23:54 EST|");
  auto start = read_message();
  if (!start) return std::nullopt;
  send("15|1|" + accounts + "|");
  send("9|1|" + std::to_string(next_id) + "|");
  return start;
}

}  // namespace tws_test
