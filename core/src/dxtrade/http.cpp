// libcurl behind the connector's HttpClient. Each request runs on its own easy
// handle; the handles of one client share a connection pool, DNS cache and TLS
// sessions through a curl share handle guarded by one mutex per shared kind.
#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "dxtrade/browser.hpp"
#include "dxtrade/debug_text.hpp"

namespace quorell::dxtrade {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header that curl would split or that would smuggle a second header line
// is refused before anything is sent.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':' && c != ';';
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Collected {
  HeaderList headers;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  std::size_t header_bytes = 0;
  std::size_t max_header_bytes = 0;
  bool headers_too_large = false;
  // The blank line after the final answer's headers came.
  bool headers_ended = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  // A peer that never stops sending must not fill the memory: returning
  // less than was given makes curl end the transfer.
  if (collected->body.size() + size * count > collected->max_body) {
    collected->too_large = true;
    return 0;
  }
  collected->body.append(data, size * count);
  return size * count;
}

// The clock of one request's answer. It starts when the request is on its
// way (connecting has its own time-out) and stops the transfer when the
// whole answer has not arrived in time: broker calls block the screen, and a
// platform that dribbles its answer must not freeze it for good.
struct AnswerClock {
  CURL* easy = nullptr;
  std::chrono::milliseconds limit{0};
  std::optional<std::chrono::steady_clock::time_point> sent;
  bool expired = false;
  // Work to run once the whole request is out (see AfterSent).
  std::function<void()> on_sent;
  // The attempt's cancel flag (HttpOptions::cancel) and whether it ended
  // the transfer.
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total,
                curl_off_t upload_now) {
  auto* clock = static_cast<AnswerClock*>(user);
  // libcurl counts a request's body as uploaded once it has written it
  // (headers first, so the whole request is then out).
  if (clock->on_sent && upload_now >= upload_total && upload_now > 0) {
    auto work = std::move(clock->on_sent);
    clock->on_sent = nullptr;
    // Nothing may leave this C callback by an exception; lines that could
    // not be made are written by their owner as it ends.
    try {
      work();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
  if (clock->cancel != nullptr && clock->cancel->load(std::memory_order_relaxed)) {
    clock->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!clock->sent) {
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(clock->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
        pretransfer > 0) {
      clock->sent = now;
    }
    return 0;
  }
  if (now - *clock->sent > clock->limit) {
    clock->expired = true;
    return 1;
  }
  return 0;
}

// Called once per header line of every answer, redirects included; a status
// line starts a new answer, so only the final answer's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  // Headers are bounded like bodies: a peer sending endless header lines
  // must not fill the memory either.
  collected->header_bytes += size * count;
  if (collected->header_bytes > collected->max_header_bytes) {
    collected->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    collected->headers.clear();
    collected->headers_ended = false;
    return size * count;
  }
  if (line.empty()) {
    collected->headers_ended = true;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  collected->headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

// Counts how often libcurl is about to write the request. It calls this once
// per attempt, and again when it silently repeats the request after a reused
// connection closed before answering (checked with libcurl 7.88). For a
// request that must go out at most once the second call stops the transfer
// before anything is written.
struct SendGuard {
  bool at_most_once = false;
  int attempts = 0;
  bool refused = false;
};

int on_prerequest(void* user, char*, char*, int, int) {
  auto* guard = static_cast<SendGuard*>(user);
  ++guard->attempts;
  if (guard->at_most_once && guard->attempts > 1) {
    guard->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Easy handles between requests. A fresh handle builds its own multi
  // handle and wake-up pipe on its first transfer, which costs an order's
  // hand-over tens of microseconds; a reused one keeps them.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  static constexpr size_t MAX_IDLE = 8;

  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Forgets every option (the error buffer and write targets point into
  // the finished call's frame) but keeps the handle's transfer machinery.
  void give_back(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(idle_mutex);
    if (idle.size() < MAX_IDLE) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);  // they hold the share
    if (share != nullptr) curl_share_cleanup(share);
  }
};

bool is_usable_proxy(std::string_view value) {
  if (value.empty()) return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  std::string text(value);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
    static constexpr std::string_view SCHEMES[] = {"http",    "https",  "socks4",
                                                   "socks4a", "socks5", "socks5h"};
    ok = std::any_of(std::begin(SCHEMES), std::end(SCHEMES),
                     [&](std::string_view s) { return iequals(s, scheme); });
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::optional<std::string> no_proxy_from_environment() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_environment() {
  for (const char* name : PROXY_VARIABLES) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_usable_proxy(value)) return std::string(value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpOptions options, std::optional<std::string> proxy,
                       std::unique_ptr<Shared> shared)
    : options_(std::move(options)),
      proxy_(std::move(proxy)),
      no_proxy_(no_proxy_from_environment().value_or("")),
      shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpOptions& options) {
  global_init_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail(Error::http("Failed to create the HTTP client"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(
      new HttpClient(options, proxy_from_environment(), std::move(shared)));
}

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Origin origin_of(CURLU* url) {
  std::string host = url_part(url, CURLUPART_HOST);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {url_part(url, CURLUPART_SCHEME), host, url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool is_secret_header(std::string_view name) {
  return iequals(name, "Cookie") || iequals(name, "X-CSRF-Token") ||
         iequals(name, "X-Atmosphere-tracking-id");
}

std::string location_of(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "Location")) return value;
  }
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::send(HttpMethod method, const std::string& url,
                                      const HeaderList& headers,
                                      std::optional<std::string_view> body, SendReport* report) {
  SendReport ignored_report;
  if (report == nullptr) report = &ignored_report;
  *report = SendReport{};
  auto answer = exchange(method, url, headers, body, report);
  if (method != HttpMethod::Get || !answer) return answer;

  // Redirects of a GET are followed here rather than by libcurl, which
  // would pass the session's own headers (all but Cookie) to any host.
  std::unique_ptr<CURLU, UrlDeleter> current(curl_url());
  if (!current || curl_url_set(current.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return answer;
  }
  const Origin start = origin_of(current.get());
  HeaderList sent = headers;
  long redirects = 0;
  while (answer->status >= 300 && answer->status <= 399 && answer->status != 304) {
    const std::string location = location_of(*answer);
    if (location.empty()) break;
    if (redirects == options_.max_redirects) {
      return fail(Error::http(fmt::format("Maximum ({}) redirects followed", redirects)));
    }
    const std::string from_scheme = url_part(current.get(), CURLUPART_SCHEME);
    // A relative Location is resolved against the URL that answered it.
    if (curl_url_set(current.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return fail(Error::http(fmt::format("redirect to an unusable location: {}",
                                          quote_answer(location))));
    }
    const Origin next = origin_of(current.get());
    if (next.scheme != "https" && !(next.scheme == "http" && from_scheme == "http")) {
      return fail(Error::http(
          fmt::format("redirect from {} to {} refused", from_scheme, quote_answer(next.scheme))));
    }
    if (!(next == start)) {
      std::erase_if(sent, [](const auto& h) { return is_secret_header(h.first); });
    }
    const std::string next_url = url_part(current.get(), CURLUPART_URL);
    ++redirects;
    answer = exchange(HttpMethod::Get, next_url, sent, std::nullopt, report);
    if (!answer) return answer;
    answer->redirects = redirects;
    answer->final_url = next_url;
  }
  return answer;
}

struct PreparedHeaders::List {
  std::unique_ptr<curl_slist, SlistDeleter> lines;
};

PreparedHeaders::~PreparedHeaders() = default;

Result<std::shared_ptr<const PreparedHeaders>> PreparedHeaders::make(const HeaderList& headers) {
  std::shared_ptr<PreparedHeaders> prepared(new PreparedHeaders());
  prepared->list_ = std::make_unique<List>();
  auto& list = prepared->list_->lines;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return fail(Error::http(fmt::format("invalid HTTP header name: {}", name)));
    }
    // The value is not quoted back: it may be a cookie or a token.
    if (!valid_header_value(value)) {
      return fail(Error::http(fmt::format("invalid value for HTTP header {}", name)));
    }
    if (iequals(name, "Accept-Encoding")) prepared->accept_encoding_ = value;
    // curl drops a header written "Name:" with nothing after it; "Name;" is
    // its way of sending one with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append(line)) {
      return fail(Error::http("out of memory"));
    }
  }
  // curl would announce "Expect: 100-continue" on larger bodies; the browser
  // never does.
  if (!append("Expect:")) return fail(Error::http("out of memory"));
  return std::shared_ptr<const PreparedHeaders>(std::move(prepared));
}

Result<HttpResponse> HttpClient::send(HttpMethod method, const std::string& url,
                                      const PreparedHeaders& headers,
                                      std::optional<std::string_view> body, SendReport* report,
                                      const AfterSent& after_sent) {
  SendReport ignored_report;
  if (report == nullptr) report = &ignored_report;
  *report = SendReport{};
  return exchange(method, url, headers, body, report, after_sent ? &after_sent : nullptr);
}

Result<HttpResponse> HttpClient::exchange(HttpMethod method, const std::string& url,
                                          const HeaderList& headers,
                                          std::optional<std::string_view> body,
                                          SendReport* report) {
  auto prepared = PreparedHeaders::make(headers);
  if (!prepared) return fail(prepared.error());
  return exchange(method, url, **prepared, body, report, nullptr);
}

Result<HttpResponse> HttpClient::exchange(HttpMethod method, const std::string& url,
                                          const PreparedHeaders& headers,
                                          std::optional<std::string_view> body,
                                          SendReport* report, const AfterSent* after_sent) {
  curl_slist* const list = headers.list_->lines.get();
  const std::optional<std::string>& accept_encoding = headers.accept_encoding_;
  // Runs the caller's after-send work once: from the progress callback when
  // the request is out, else (a failure before that) when the call ends.
  const AfterSent* pending_after_sent = after_sent;
  auto run_after_sent = [&pending_after_sent] {
    if (const AfterSent* work = std::exchange(pending_after_sent, nullptr)) (*work)();
  };
  Shared& shared = *shared_;
  auto give_back = [&shared](CURL* handle) { shared.give_back(handle); };
  std::unique_ptr<CURL, decltype(give_back)> easy(shared.take(), give_back);
  if (!easy) {
    run_after_sent();
    return fail(Error::http("Failed to create an HTTP request"));
  }
  CURL* h = easy.get();
  Collected collected;
  collected.max_body = options_.max_answer_bytes;
  collected.max_header_bytes = options_.max_header_bytes;
  SendGuard guard{method != HttpMethod::Get, 0, false};
  AnswerClock clock{h, options_.answer_timeout, std::nullopt, false, {}};
  if (after_sent != nullptr) clock.on_sent = run_after_sent;
  clock.cancel = options_.cancel.get();
  if (clock.cancel != nullptr && clock.cancel->load()) {
    run_after_sent();
    return fail(Error::http("connection attempt cancelled"));
  }
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::string body_copy(body.value_or(std::string_view{}));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options_.connect_timeout).count()));
  // A redirect turns a POST into a GET of another page (a login page, say)
  // whose answer would pass for the order's; requests with a body follow
  // none and see the redirect itself. GET redirects are followed by send().
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  // An explicit empty proxy keeps curl from reading the proxy variables
  // itself; the no-proxy list read with them applies to our proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
  if (proxy_) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  // Setting the encodings makes curl decode compressed answers; the header
  // itself is already in the list, in its place, so curl adds no second one.
  if (accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, accept_encoding->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &clock);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &guard);

  switch (method) {
    case HttpMethod::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
    case HttpMethod::Delete:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
      break;
  }
  if (body || method == HttpMethod::Post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_copy.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_copy.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  run_after_sent();
  report->sent = guard.attempts > 0;
  report->resend_refused = guard.refused;
  if (rc == CURLE_ABORTED_BY_CALLBACK && guard.refused) {
    return fail(Error::http(
        "The connection closed before any answer; the request was not sent a second time"));
  }
  if (rc == CURLE_WRITE_ERROR && collected.headers_too_large) {
    return fail(Error::http(fmt::format("The answer's headers are larger than {} bytes; refused",
                                        options_.max_header_bytes)));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && clock.cancelled) {
    return fail(Error::http("connection attempt cancelled"));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && clock.expired) {
    return fail(Error::http(fmt::format("Operation timed out: no whole answer within {} ms",
                                        options_.answer_timeout.count())));
  }
  if (rc == CURLE_WRITE_ERROR && collected.too_large) {
    return fail(Error::http(
        fmt::format("The answer is larger than {} bytes; refused", options_.max_answer_bytes)));
  }
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                               : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return fail(Error::http(text));
  }
  // curl accepts an answer whose connection closed inside its headers; such
  // an answer is cut, and reporting it as the platform's reply would pass a
  // failure off as success.
  if (!collected.headers_ended) {
    return fail(Error::http("The connection closed inside the answer's headers"));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(collected.headers);
  response.body = std::move(collected.body);
  return response;
}

std::string quote_answer(std::string_view body) {
  std::string_view cut = first_chars(body, ANSWER_QUOTE_CHARS);
  if (cut.size() == body.size()) return std::string(body);
  return std::string(cut) + "\u2026";
}

Error status_error(const HttpResponse& response, const std::string& url) {
  return Error::http(
      fmt::format("HTTP {} from {}: {}", response.status, url, quote_answer(response.body)));
}

Result<HttpResponse> send_checked(HttpClient& client, HttpMethod method, const std::string& url,
                                  const HeaderList& headers, std::optional<std::string_view> body) {
  auto response = client.send(method, url, headers, body);
  if (!response) return response;
  // Only 2xx is success: a redirect a body request did not follow, or any
  // other status, is not the answer the caller asked for.
  if (response->status < 200 || response->status > 299) {
    return fail(status_error(*response, url));
  }
  return response;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 0x0f]);
    }
  }
  return out;
}

Error json_read_error(std::string_view reader_message) {
  return Error::io(fmt::format("Failed to read JSON: {}", reader_message));
}

}  // namespace quorell::dxtrade
