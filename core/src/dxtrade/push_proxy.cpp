// The push channel's proxy choice and CONNECT tunnel (see push_proxy.hpp).
#include "dxtrade/push_proxy.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>

#include "dxtrade/debug_text.hpp"
#include "dxtrade/http.hpp"

namespace quorell::dxtrade {

namespace {

// Counts the whole answer, status line and headers together, so a proxy that never sends the blank
// line cannot make the read loop grow without end.
constexpr std::size_t MAX_TUNNEL_ANSWER = std::size_t{16} * 1024;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Standard base64 with padding, for the Basic credentials. Three bytes become four characters of
// six bits each: "a:b" gives "YTpi".
std::string base64(std::string_view in) {
  static constexpr char TABLE[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap round for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += TABLE[(v >> 18) & 63];
    out += TABLE[(v >> 12) & 63];
    out += TABLE[(v >> 6) & 63];
    out += TABLE[v & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with zero bits, so "a"
  // gives "YQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += TABLE[(v >> 18) & 63];
    out += TABLE[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += TABLE[(v >> 18) & 63];
    out += TABLE[(v >> 12) & 63];
    out += TABLE[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Lets a unique_ptr release the libcurl URL handle on every return path of push_proxy_for.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Reads one component of a parsed URL. A component the URL lacks comes back as nullopt, so each
// caller picks its own default. libcurl allocates the text, hence the copy before curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 poll only checks
// the socket's present state and returns at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  const std::string h = lower(host);
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string entry = lower(trim(no_proxy.substr(0, comma)));
    // Moves on to the rest of the list before the entry is judged, so the continue below cannot
    // loop on the same entry. Without a comma the rest is empty and this pass is the last.
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // Stray commas and a lone "." leave nothing to compare; an empty entry would otherwise count
    // as a suffix of every host.
    if (entry.empty()) continue;
    if (h == entry) return true;
    // A suffix counts only at a label boundary: entry "corp.local" matches "db.corp.local", where
    // the character before the suffix is ".", but not "notcorp.local". The size test comes first
    // so that the index cannot wrap round.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Checks the environment first, then the no-proxy list, and only then parses the setting, so an
// unreadable or unsupported proxy is no error for a host that bypasses it.
Result<std::optional<PushProxy>> push_proxy_for(std::string_view host) {
  auto value = proxy_from_environment();
  if (!value) return std::optional<PushProxy>{};
  if (auto no_proxy = no_proxy_from_environment(); no_proxy && bypasses_proxy(*no_proxy, host)) {
    return std::optional<PushProxy>{};
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // Guessing the scheme accepts a bare "proxy.local:3128". Allowing unsupported schemes lets the
  // scheme test below name the proxy it turns down, instead of ending here. This error leaves the
  // value out, since it may hold a password.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, value->c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(Error::websocket("the proxy setting cannot be read"));
  }
  PushProxy proxy;
  proxy.host = part(url.get(), CURLUPART_HOST).value_or("");
  // libcurl returns an IPv6 literal with its brackets: "[::1]" is stored as "::1".
  if (proxy.host.size() > 1 && proxy.host.front() == '[') {
    proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  }
  const std::string scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or("http"));
  // The address is shown, the credentials never are.
  const std::string where = fmt::format("{}://{}", scheme, proxy.host);
  if (scheme != "http") {
    return fail(Error::websocket(fmt::format(
        "the push channel cannot go through the proxy {} (only http:// proxies are supported)",
        where)));
  }
  // Without a port, a proxy is on 1080, as for the REST client.
  proxy.port = part(url.get(), CURLUPART_PORT).value_or("1080");
  // Decoded because a URL must escape characters such as "@" (%40), while the Basic header carries
  // the plain text. A user without a password gives "user:".
  auto user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  if (user) {
    proxy.credentials =
        *user + ":" + part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  return std::optional<PushProxy>(std::move(proxy));
}

// Sends the CONNECT request, then reads the answer up to its blank line. Both loops share one
// deadline and recompute the time left before each wait, so slow progress cannot extend it. The
// socket is not closed here on any path; that stays with the caller.
Result<void> open_connect_tunnel(int fd, const std::string& host, const std::string& port,
                                 const PushProxy& proxy,
                                 std::chrono::steady_clock::time_point deadline) {
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port 443
  // becomes "[::1]:443".
  const std::string authority =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.credentials) request += "Proxy-Authorization: Basic " + base64(*proxy.credentials) + "\r\n";
  request += "\r\n";
  const std::string where = fmt::format("{}:{}", proxy.host, proxy.port);
  for (size_t sent = 0; sent < request.size();) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
      return fail(Error::websocket(fmt::format("proxy {}: no tunnel in time", where)));
    }
    // send may take only part of the request, so the loop resumes at the offset reached.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return fail(Error::websocket(fmt::format("proxy {}: connection lost", where)));
    sent += static_cast<size_t>(n);
  }
  // The answer is read a byte at a time: nothing after its blank line may
  // be taken from the socket, it belongs to the tunnel.
  std::string answer;
  // The size test guards the subtraction, which would wrap round for fewer than four bytes.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (answer.size() >= MAX_TUNNEL_ANSWER) {
      return fail(Error::websocket(fmt::format("proxy {}: answer too long", where)));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
      return fail(Error::websocket(fmt::format("proxy {}: no tunnel in time", where)));
    }
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // Not a failure: the loop goes back to poll, where the deadline still applies. A return of 0
    // means the proxy closed the connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      return fail(Error::websocket(fmt::format("proxy {}: closed before the tunnel opened", where)));
    }
    answer.push_back(c);
  }
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.x 2xx ..."
  const auto blank = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the blank is at 8 and the character at 9 is "2", so the tunnel is open.
  // A 407 or an answer of another protocol is refused.
  const bool ok = status_line.rfind("HTTP/1.", 0) == 0 && blank != std::string::npos &&
                  status_line.size() > blank + 1 && status_line[blank + 1] == '2';
  if (!ok) {
    return fail(Error::websocket(
        fmt::format("proxy {} refused the tunnel: {}", where, quote_answer(status_line))));
  }
  return {};
}

}  // namespace quorell::dxtrade
