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
#include <mutex>
#include <optional>

#include "dxtrade/browser.hpp"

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
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* clock = static_cast<AnswerClock*>(user);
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

std::optional<std::string> proxy_from_environment() {
  for (const char* name : PROXY_VARIABLES) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_usable_proxy(value)) return std::string(value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpOptions options, std::optional<std::string> proxy,
                       std::unique_ptr<Shared> shared)
    : options_(std::move(options)), proxy_(std::move(proxy)), shared_(std::move(shared)) {}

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

Result<HttpResponse> HttpClient::send(HttpMethod method, const std::string& url,
                                      const HeaderList& headers,
                                      std::optional<std::string_view> body) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  std::optional<std::string> accept_encoding;
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return fail(Error::http(fmt::format("invalid HTTP header name: {}", name)));
    }
    // The value is not quoted back: it may be a cookie or a token.
    if (!valid_header_value(value)) {
      return fail(Error::http(fmt::format("invalid value for HTTP header {}", name)));
    }
    if (iequals(name, "Accept-Encoding")) accept_encoding = value;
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

  Shared& shared = *shared_;
  auto give_back = [&shared](CURL* handle) { shared.give_back(handle); };
  std::unique_ptr<CURL, decltype(give_back)> easy(shared.take(), give_back);
  if (!easy) return fail(Error::http("Failed to create an HTTP request"));
  CURL* h = easy.get();
  Collected collected;
  collected.max_body = options_.max_answer_bytes;
  AnswerClock clock{h, options_.answer_timeout, std::nullopt, false};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::string body_copy(body.value_or(std::string_view{}));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options_.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  // An explicit empty proxy keeps curl from reading the proxy variables
  // itself; with our proxy, the no-proxy list of the environment is ignored
  // as well, so one proxy serves every request.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
  if (proxy_) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  // Setting the encodings makes curl decode compressed answers; the header
  // itself is already in the list, in its place, so curl adds no second one.
  if (accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, accept_encoding->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &clock);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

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

Error status_error(const HttpResponse& response, const std::string& url) {
  return Error::http(fmt::format("HTTP {} from {}: {}", response.status, url, response.body));
}

Result<HttpResponse> send_checked(HttpClient& client, HttpMethod method, const std::string& url,
                                  const HeaderList& headers, std::optional<std::string_view> body) {
  auto response = client.send(method, url, headers, body);
  if (!response) return response;
  if (response->status >= 400) return fail(status_error(*response, url));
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
