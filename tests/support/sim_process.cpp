// Spawning and driving quorell-sim from test binaries (see sim_process.hpp).
#include "sim_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

// Runs the simulator binary as a child process and drives it over loopback HTTP. SimProcess::start
// spawns it with this process's environment, reads its standard output up to the ready line and
// takes the ports from the lines printed there. Requests then go through http_exchange, which
// opens a new connection for each one and has parse_reply take the answer apart. The control calls
// are thin wrappers that turn a status other than 200 into an error. stop signals the child, reaps
// it and closes the pipes, and the destructor calls it too.
extern char** environ;

namespace quorell::testing {

namespace {

// A bound on waiting for the simulator's announcement, so a broken binary
// fails the test instead of hanging it.
constexpr int READY_TIMEOUT_MS = 30000;

// HTTP header names compare without regard to case. The unsigned char casts matter because tolower
// is undefined for negative char values other than EOF.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Expects everything received up to the end of the stream, since it judges completeness from this
// one string.
Result<HttpReply> parse_reply(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return fail(Error::io("incomplete HTTP answer"));
  HttpReply reply;
  size_t line_end = raw.find("\r\n");
  const std::string status_line = raw.substr(0, line_end);
  // Twelve characters are the length of "HTTP/1.1 200", so the status code read from offset 9 is
  // within the string.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    return fail(Error::io("bad status line: " + status_line));
  }
  reply.status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end + 2;
  // end is also where the last header line stops, so after that line pos becomes end + 2 and the
  // loop finishes. With no headers at all, pos starts there and the loop is skipped.
  while (pos < end) {
    const size_t next = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, next - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      reply.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = next + 2;
  }
  reply.body = raw.substr(end + 4);
  const std::string length = reply.header("Content-Length");
  // With a Content-Length, a shorter body is an error and surplus bytes are cut off. Without one,
  // the body is whatever came before the connection closed.
  if (!length.empty()) {
    const size_t n = std::stoul(length);
    if (reply.body.size() < n) return fail(Error::io("HTTP answer body cut short"));
    reply.body.resize(n);
  }
  return reply;
}

}  // namespace

// Gives the first match. An absent header and one with an empty value both give an empty string.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

// Keeps the order of arrival, for headers that may be repeated, such as Set-Cookie.
std::vector<std::string> HttpReply::headers_named(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

Result<HttpReply> http_exchange(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::io(fmt::format("socket: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("connect: {}", std::strerror(e))));
  }
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
  for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
  // Asking the server to close the connection lets the receive loop below treat end of stream as
  // the end of the answer.
  request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  request += body;
  size_t sent = 0;
  // send may accept only part of the request, so each pass continues from the first unsent byte.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return fail(Error::io("send failed"));
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a receive error both stop here; parse_reply then decides whether what
    // arrived is a full answer.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_reply(raw);
}

Result<std::unique_ptr<SimProcess>> SimProcess::start(const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. The copies made by dup2 do
  // not inherit the flag, so its standard input and output stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(Error::io("pipe failed"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(Error::io("pipe failed"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> argv_text{QUORELL_SIM_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of argv_text, which must therefore not change before the
  // spawn. The arguments are added before this loop for that reason.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto process = std::unique_ptr<SimProcess>(new SimProcess());
  const int rc =
      ::posix_spawn(&process->pid_, QUORELL_SIM_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Stored before rc is checked, so that each error return below closes both pipe ends through the
  // destructor, which also stops a child that did start.
  process->stdin_fd_ = in_pipe[1];
  process->stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    // pid_ has no dependable value after a failed spawn; -1 keeps stop from signalling or waiting
    // for some other process.
    process->pid_ = -1;
    return fail(
        Error::io(fmt::format("posix_spawn {}: {}", QUORELL_SIM_BINARY, std::strerror(rc))));
  }
  std::string text;
  // The announcement may come in pieces, so the search runs over all the text so far. The timeout
  // applies to each wait for more output.
  while (text.find("ready\n") == std::string::npos) {
    pollfd p{process->stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, READY_TIMEOUT_MS);
    if (ready <= 0) return fail(Error::io("quorell-sim did not announce ready: " + text));
    char buf[256];
    const ssize_t n = ::read(process->stdout_fd_, buf, sizeof buf);
    // End of stream can show up here only because the parent closed its own copy of the write end
    // after the spawn.
    if (n <= 0) return fail(Error::io("quorell-sim exited before ready: " + text));
    text.append(buf, static_cast<size_t>(n));
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    const auto port = static_cast<uint16_t>(std::stoul(line.substr(colon + 1)));
    if (line.rfind("dxtrade 127.0.0.1:", 0) == 0) process->dxtrade_port_ = port;
    if (line.rfind("tws 127.0.0.1:", 0) == 0) process->tws_port_ = port;
  }
  return process;
}

SimProcess::~SimProcess() { stop(); }

// Returns the raw status from waitpid, to be decoded with macros such as WIFEXITED, or -1 when
// there was no child to wait for. The members are reset, so a repeated call, including the
// destructor's, does nothing more.
int SimProcess::stop() {
  int status = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child so that it does not remain a zombie; a wait interrupted by a signal
    // is taken up again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
  return status;
}

std::string SimProcess::base_url() const {
  // Without a DXtrade port the URL carries port 0, whereas get and post return an error.
  return fmt::format("http://127.0.0.1:{}", dxtrade_port_.value_or(0));
}

Result<HttpReply> SimProcess::get(const std::string& target) const {
  if (!dxtrade_port_) return fail(Error::io("the simulator has no DXtrade port"));
  return http_exchange(*dxtrade_port_, "GET", target);
}

Result<HttpReply> SimProcess::post(const std::string& target, const std::string& body) const {
  if (!dxtrade_port_) return fail(Error::io("the simulator has no DXtrade port"));
  return http_exchange(*dxtrade_port_, "POST", target, body);
}

Result<nlohmann::json> SimProcess::get_json(const std::string& target) const {
  auto reply = get(target);
  if (!reply) return fail(reply.error());
  // get succeeds for whatever status the server sends, so the status has to be checked before the
  // body is parsed.
  if (reply->status != 200) {
    return fail(Error::http(fmt::format("{} answered {}", target, reply->status)));
  }
  try {
    // A body that is not JSON makes parse throw; the catch turns that into an error result like
    // the other failures.
    return nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what()));
  }
}

Result<void> SimProcess::post_ok(const std::string& target, const std::string& body) const {
  auto reply = post(target, body);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    // Includes the answer's body, so that the simulator's own explanation shows up in the test
    // failure.
    return fail(Error::http(fmt::format("{} answered {}: {}", target, reply->status, reply->body)));
  }
  return {};
}

Result<nlohmann::json> SimProcess::requests() const { return get_json("/__sim/requests"); }
Result<nlohmann::json> SimProcess::push_received() const {
  return get_json("/__sim/push-received");
}
Result<nlohmann::json> SimProcess::tws_received() const { return get_json("/__sim/tws-received"); }
Result<nlohmann::json> SimProcess::state() const { return get_json("/__sim/state"); }
Result<void> SimProcess::clear() const { return post_ok("/__sim/clear", ""); }
Result<void> SimProcess::drop() const { return post_ok("/__sim/drop", ""); }
Result<void> SimProcess::push(const std::string& frame) const {
  return post_ok("/__sim/push", frame);
}
Result<void> SimProcess::set_quote(const std::string& symbol, double bid, double ask,
                                   double last) const {
  // Building the body as a JSON object leaves the quoting and escaping of the symbol to the
  // library.
  return post_ok(
      "/__sim/quote",
      nlohmann::json{{"symbol", symbol}, {"bid", bid}, {"ask", ask}, {"last", last}}.dump());
}

}  // namespace quorell::testing
