// Judging the platform's answers (see answer_check.hpp).
#include "dxtrade/answer_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "types.hpp"

namespace quorell::dxtrade {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first match wins. A missing header and an empty one both give empty text.
std::string header(const HttpResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (lower(n) == lower(name)) return v;
  }
  return {};
}

// The path of an absolute or relative URL, without query or fragment.
std::string url_path(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url);
}

bool is_login_path(const std::string& path) {
  return path.empty() || path == "/" || lower(path).find("login") != std::string::npos;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

bool leads_to_login(const HttpResponse& response) {
  if (response.status >= 300 && response.status <= 399) {
    const std::string location = header(response, "Location");
    return !location.empty() && is_login_path(url_path(location));
  }
  // The redirect count matters: a direct load of the base URL also has the path "" or "/" and
  // would otherwise count as an expired session.
  return response.redirects > 0 && is_login_path(url_path(response.final_url));
}

Result<HttpResponse> checked_answer(Result<HttpResponse> answer, const std::string& url) {
  if (!answer) return answer;
  // Tested before the status, since a GET that followed redirects to the login page can end in a
  // 200.
  if (answer->status == 401 || leads_to_login(*answer)) {
    return fail(Error::http(SESSION_EXPIRED));
  }
  if (!is_success(answer->status)) return fail(status_error(*answer, url));
  return answer;
}

OrderFate judge_order_answer(const Result<HttpResponse>& answer, const SendReport& report,
                             const std::string& url) {
  using Kind = OrderFate::Kind;
  auto unknown = [](const std::string& why) {
    return OrderFate{Kind::Unknown, fmt::format("{}; {}", why, ORDER_STATE_UNKNOWN), std::nullopt};
  };
  auto refused = [](Error e) { return OrderFate{Kind::Refused, {}, std::move(e)}; };
  if (!answer) {
    if (!report.sent) return refused(answer.error());
    return unknown(answer.error().text());
  }
  const HttpResponse& r = *answer;
  // This has to come before the 2xx and final branches, which would turn a login page or a login
  // redirect into an unknown fate.
  if (r.status == 401 || leads_to_login(r)) return refused(Error::http(SESSION_EXPIRED));
  if (is_success(r.status)) {
    auto json = parse_json(r.body);
    if (!json || !json->is_object()) return unknown("unexpected answer");
    return OrderFate{Kind::Taken, r.body, std::nullopt};
  }
  if (r.status >= 500) {
    return unknown(fmt::format("HTTP {}: {}", r.status, quote_answer(r.body)));
  }
  if (r.status >= 400) return refused(status_error(r, url));
  // What remains is a status below 200 or a 3xx that does not lead to login, such as a 302 without
  // a Location.
  return unknown(fmt::format("unexpected answer (HTTP {})", r.status));
}

}  // namespace quorell::dxtrade
