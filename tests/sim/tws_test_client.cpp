// The tests' small TWS API client (see tws_test_client.hpp).
#include "tws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorell::testing {

namespace {
// Speaks the TWS wire format over one loopback socket, from the opening hello to decoded field
// lists. Outgoing data is framed with a four-byte big-endian length, built here by shifts so that
// host byte order plays no part: 258 becomes 00 00 01 02. Incoming bytes collect in buffer_, and
// read takes one whole message off its front and leaves the rest for the next call. A session
// begins with connect and then handshake, which reads on until a message whose first field is "9".
std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}
}  // namespace

TwsTestClient::TwsTestClient(TwsTestClient&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  // Takes the descriptor away from the source, whose destructor would otherwise close the socket
  // now in use here.
  other.fd_ = -1;
}

TwsTestClient::~TwsTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TwsTestClient> TwsTestClient::connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::io("socket failed"));
  // From here the client owns fd, so the error return below closes it through the destructor.
  TwsTestClient client(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::io("connect failed"));
  }
  return client;
}

Result<void> TwsTestClient::send_raw(const std::string& bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return fail(Error::io("send failed"));
  }
  return {};
}

Result<void> TwsTestClient::send_hello(const std::string& version_text) {
  // The explicit count keeps the NUL after "API", which a plain C string would lose. The length
  // covers the version text alone, 9 for "v157..178".
  return send_raw(std::string("API\0", 4) + be32(static_cast<uint32_t>(version_text.size())) +
                  version_text);
}

Result<void> TwsTestClient::send(const TwsFields& fields) {
  std::string payload;
  // The last field gets its NUL too, so an empty field still takes one byte: {"71", "2", "5", ""}
  // makes 3 + 2 + 2 + 1 = 8 bytes.
  for (const auto& f : fields) payload += f + std::string(1, '\0');
  return send_raw(be32(static_cast<uint32_t>(payload.size())) + payload);
}

Result<void> TwsTestClient::fill(size_t want, int wait_ms) {
  // Returns without touching the socket when enough is already buffered. The wait applies to each
  // poll, so data arriving in pieces restarts it.
  while (buffer_.size() < want) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) return fail(Error::io("timeout"));
    if (ready < 0) return fail(Error::io("poll failed"));
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::io("closed"));
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Result<TwsFields> TwsTestClient::read(int wait_ms) {
  if (auto r = fill(4, wait_ms); !r) return fail(r.error());
  // Going through unsigned char stops bytes of 0x80 and above from sign-extending into the higher
  // bits.
  const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(buffer_[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(buffer_[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(buffer_[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(buffer_[3]));
  // Nothing is erased until the whole message is here, so after a timeout the next read starts
  // again at the same length prefix.
  if (auto r = fill(4 + n, wait_ms); !r) return fail(r.error());
  const std::string payload = buffer_.substr(4, n);
  buffer_.erase(0, 4 + n);
  // The final NUL guarantees that each find below succeeds. An empty field survives the split:
  // "a", NUL, NUL, "b", NUL gives "a", "" and "b".
  if (payload.empty() || payload.back() != '\0') return fail(Error::io("unterminated payload"));
  TwsFields fields;
  size_t start = 0;
  while (start < payload.size()) {
    const size_t nul = payload.find('\0', start);
    fields.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

Result<TwsFields> TwsTestClient::read_until(const std::function<bool(const TwsFields&)>& wanted,
                                            int limit) {
  for (int i = 0; i < limit; ++i) {
    auto f = read();
    if (!f) return fail(f.error());
    // Messages that do not match are dropped, so a later read cannot see them.
    if (wanted(*f)) return f;
  }
  return fail(Error::io("no wanted message"));
}

Result<int> TwsTestClient::handshake(int64_t client_id, const std::string& version_text) {
  if (auto r = send_hello(version_text); !r) return fail(r.error());
  auto hello = read();
  if (!hello) return fail(hello.error());
  if (hello->size() != 2) return fail(Error::io("server hello without two fields"));
  const int version = std::stoi((*hello)[0]);
  if (auto r = send({"71", "2", std::to_string(client_id), ""}); !r) return fail(r.error());
  auto next_id = read_until([](const TwsFields& f) { return !f.empty() && f[0] == "9"; });
  if (!next_id) return fail(next_id.error());
  return version;
}

}  // namespace quorell::testing
