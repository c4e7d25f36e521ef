// The HTTP client of the DXtrade connector: one instance per login, shared by
// every REST call of that login. It sends exactly the headers it is given, in
// their order, keeps no cookies of its own (the connector's CookieJar does),
// verifies TLS against the system's root certificates and takes its proxy
// from the environment once, when it is created.
//
// Any thread may call send(); concurrent calls share one connection pool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorell::dxtrade {

// Ordered (name, value) pairs: the platform's front end sends its headers in
// a fixed order and so do we.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { Get, Post, Put, Delete };

// A header list checked and laid out for libcurl once, so requests that go
// out often with the same headers (orders) do not pay for it each time.
// Immutable once made; any thread may send with it.
class PreparedHeaders {
 public:
  // Refuses a name or value that would split the request (as send does).
  static Result<std::shared_ptr<const PreparedHeaders>> make(const HeaderList& headers);
  PreparedHeaders(const PreparedHeaders&) = delete;
  PreparedHeaders& operator=(const PreparedHeaders&) = delete;
  ~PreparedHeaders();

 private:
  friend class HttpClient;
  PreparedHeaders() = default;
  struct List;
  std::unique_ptr<List> list_;
  std::optional<std::string> accept_encoding_;
};

// Called once per send, on the sending thread: as soon as the request's
// bytes have been handed to the connection (while the answer is awaited),
// or when the call ends without getting that far. Work that must not delay
// the request (its log lines) goes here.
using AfterSent = std::function<void()>;

// What happened to a request on its way out, for callers that must know
// whether the platform may have acted on it (orders).
struct SendReport {
  // The request was handed to a connection: the platform may have it.
  bool sent = false;
  // libcurl wanted to send it a second time (a reused connection closed
  // before answering) and was stopped.
  bool resend_refused = false;
};

// One answer of the platform: the final one when redirects were followed.
struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  // How many redirects were followed (GET only) and the URL answered last.
  long redirects = 0;
  std::string final_url;
};

// How a client is built. Normal runs always use the defaults; only code (the
// tests) can point the client at another certificate authority, so neither the
// configuration file nor the environment can weaken TLS verification.
struct HttpOptions {
  std::chrono::seconds connect_timeout{30};
  // From the moment a request is sent until its whole answer is in. Broker
  // calls run on the program's broker worker (two threads calling at once),
  // so this bounds how long a stalled platform holds back its next command.
  std::chrono::milliseconds answer_timeout{10000};
  // The largest answer body kept; a longer one is refused, not buffered.
  std::size_t max_answer_bytes = std::size_t{64} * 1024 * 1024;
  // The largest total of answer header lines kept, for the same reason.
  std::size_t max_header_bytes = std::size_t{256} * 1024;
  long max_redirects = 5;
  // A PEM file that replaces the system roots (tests with a private CA).
  std::optional<std::string> ca_file;
  // When set and true, a request in progress is abandoned at libcurl's next
  // progress call (a connection attempt that disconnect or quit ends); it
  // fails with "connection attempt cancelled". libcurl calls back at least
  // about once a second even on a silent connection.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// The proxy variables in the order they are consulted.
inline constexpr const char* PROXY_VARIABLES[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                  "https_proxy", "HTTP_PROXY", "http_proxy"};

// Whether a proxy variable's value can be used: a URL whose scheme (when
// given) is http, https, socks4, socks4a, socks5 or socks5h and that names a
// host. A bare "host:port" counts as http.
bool is_usable_proxy(std::string_view value);

// The first usable value of the proxy variables (ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy), or nullopt for a direct
// connection. The value may hold credentials: never print it.
std::optional<std::string> proxy_from_environment();

// NO_PROXY, else no_proxy, as set (curl's list form: hosts and domains
// separated by commas, "*" for all); nullopt when neither is set.
std::optional<std::string> no_proxy_from_environment();

class HttpClient {
 public:
  // Reads the proxy variables now; later changes to the environment do not
  // affect this client.
  static Result<std::shared_ptr<HttpClient>> create(const HttpOptions& options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends one request. Every answer, whatever its status, is a success here;
  // a failure is a request that got no answer (connection, TLS, proxy,
  // malformed header), as Http with the client's description. The request
  // carries the browser's User-Agent; Host and Content-Length are the
  // client's. A body (also an empty one) is sent with its Content-Length;
  // nullopt sends none.
  //
  // Only GET follows redirects, and never from https to http; the
  // session's Cookie, X-CSRF-Token and X-Atmosphere-tracking-id headers are
  // dropped once a redirect leaves the origin (scheme, host and port) the
  // request started on. Every other method goes out at most once:
  // libcurl silently repeats a request whose reused connection closed
  // before the first answer byte, and a platform that took an order and
  // then lost the connection would get it twice. The repeat is stopped
  // before it is written (report->resend_refused).
  Result<HttpResponse> send(HttpMethod method, const std::string& url, const HeaderList& headers,
                            std::optional<std::string_view> body, SendReport* report = nullptr);
  // The same with headers prepared ahead; `after_sent` (when set) runs as
  // described at AfterSent. Only for requests that follow no redirect (not
  // GET).
  Result<HttpResponse> send(HttpMethod method, const std::string& url,
                            const PreparedHeaders& headers, std::optional<std::string_view> body,
                            SendReport* report, const AfterSent& after_sent);

  // Drops HttpOptions::cancel: the connect step calls it once the attempt
  // is over, before the client is shared, so the session's requests do not
  // answer to the attempt's flag.
  void forget_cancel() { options_.cancel.reset(); }

  // Whether requests go through a proxy (for tests; the URL itself is not
  // exposed because it may carry credentials).
  bool uses_proxy() const { return proxy_.has_value(); }

 private:
  struct Shared;
  HttpClient(HttpOptions options, std::optional<std::string> proxy, std::unique_ptr<Shared> shared);
  // One request and its answer, no redirect followed.
  Result<HttpResponse> exchange(HttpMethod method, const std::string& url,
                                const HeaderList& headers, std::optional<std::string_view> body,
                                SendReport* report);
  Result<HttpResponse> exchange(HttpMethod method, const std::string& url,
                                const PreparedHeaders& headers,
                                std::optional<std::string_view> body, SendReport* report,
                                const AfterSent* after_sent);

  HttpOptions options_;
  std::optional<std::string> proxy_;
  // NO_PROXY (or no_proxy) as read with the proxy: hosts reached directly.
  std::string no_proxy_;
  std::unique_ptr<Shared> shared_;
};

// The longest part of an answer quoted in an error: the status line has one
// line, and a page of HTML or a huge error body would flood it.
inline constexpr std::size_t ANSWER_QUOTE_CHARS = 200;

// At most ANSWER_QUOTE_CHARS characters of an answer, with "…" when cut.
std::string quote_answer(std::string_view body);

// "HTTP {status} from {url}: {body}": the error an answer with a status of 400
// or above becomes; the body is quoted with quote_answer.
Error status_error(const HttpResponse& response, const std::string& url);

// send() that also turns any status outside 2xx into status_error.
Result<HttpResponse> send_checked(HttpClient& client, HttpMethod method, const std::string& url,
                                  const HeaderList& headers, std::optional<std::string_view> body);

// Percent-encodes one query value: letters, digits, "-", ".", "_" and "~" stay,
// every other byte becomes %XX.
std::string encode_query_value(std::string_view value);

// The Io error a body that is not JSON becomes: "Failed to read JSON: " and
// the reader's message.
Error json_read_error(std::string_view reader_message);

}  // namespace quorell::dxtrade
