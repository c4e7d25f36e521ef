// The loopback HTTP server of the DXtrade tests.
#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace quorell::testing {

namespace {

// The size check comes first because std::equal walks b for as long as a lasts. The casts matter
// because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A status without a case gets the phrase "Status", so 307 goes out as "307 Status". A test that
// checks the phrase needs its code listed here.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// send may accept only part of the data, so the loop drops what went out and tries again: 4000 of
// 10000 bytes sent leaves 6000. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because accept_loop uses the listening socket at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters: stop_ ends the loops at their next poll, and joining the accept thread first
// means no connection thread can be added after the list is taken. A handler still running must
// return before its thread can be joined.
LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // The threads are taken out under the lock but joined without it, since serve locks the same
    // mutex to record a request and would otherwise deadlock with the join.
    std::lock_guard lock(mutex_);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
}

std::string LoopbackHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackHttpServer::accept_loop() {
  int connection = 0;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop see stop_ even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    int index = connection++;
    connection_threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void LoopbackHttpServer::serve(int fd, int connection) {
  std::string buffer;
  // Reads until `want` bytes are buffered; false on close or server stop.
  auto fill = [&](auto&& done) {
    char chunk[4096];
    // The condition is tested before polling, so a request already in the buffer is handled
    // without waiting for more bytes.
    while (!done()) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      if (stop_) return false;
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  while (true) {
    if (!fill([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
    auto head_end = buffer.find("\r\n\r\n");
    std::string head = buffer.substr(0, head_end);
    // Only the head and its blank line are removed. The start of the body, or of a following
    // request, stays buffered.
    buffer.erase(0, head_end + 4);

    RecordedRequest request;
    request.connection = connection;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    // The target lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3
    // and 6, giving two characters from index 4: "/a".
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      // One leading space is dropped as the usual separator; further spaces stay in the recorded
      // value.
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(name, value);
      pos = end + 2;
    }
    size_t length = 0;
    if (const auto* cl = request.header("Content-Length")) length = std::stoul(*cl);
    if (!fill([&] { return buffer.size() >= length; })) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    {
      // The request is recorded before the handler runs, so dropped requests are listed too. The
      // lock ends with this block, which lets a handler call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    CannedResponse response = handler_(request);
    if (response.drop) break;
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [n, v] : response.headers) out += n + ": " + v + "\r\n";
    // On a connection that stays open, the client finds the end of the body by this length.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    if (!send_all(fd, out)) break;
  }
  ::close(fd);
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  for (auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // The old value is saved before the change, with nullopt for a variable that was not set, so
    // that the destructor can tell unset from empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring backwards handles a name listed twice: the second entry saved the first one's new
  // value, and the original, saved first, is written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::vector<std::pair<std::string, std::optional<std::string>>> no_proxy_env() {
  // Both spellings are listed because environment names are case-sensitive.
  return {{"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
}

}  // namespace quorell::testing
