// Cookie jar, anti-forgery token, login exchange and account switch of the
// DXtrade connector.
#include "dxtrade/auth.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "credentials.hpp"
#include "diagnostics.hpp"
#include "dxtrade/answer_check.hpp"
#include "dxtrade/browser.hpp"
#include "types.hpp"

namespace quorell::dxtrade {

namespace {

// Compares byte by byte; the equal sizes checked first keep b[i] in range.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  // Once a non-space character is found, the search from the end finds one too, so the length
  // below is at least 1.
  auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view set_cookie) {
  // Without a ";" the find gives npos and substr keeps the whole text. "id=a=b; Path=/" is cut to
  // "id=a=b" and split at its first "=", giving the name "id" and the value "a=b".
  std::string_view pair = set_cookie.substr(0, set_cookie.find(';'));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  // Names are matched with their case. An empty value is stored as well, so "id=" replaces an
  // earlier "id=abc" and is sent as "id=".
  cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

void CookieJar::merge_from_response(const HttpResponse& response) {
  // Walks the whole list because an answer may carry several Set-Cookie headers; a lookup by name
  // would give just one.
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "Set-Cookie")) merge_set_cookie(value);
  }
}

// The map sorts by name, so the order of arrival is lost: "b=2" followed by "a=1" gives "a=1;
// b=2".
std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}={}", name, value);
  }
  return out;
}

// Plain text search, not an HTML parse: name="csrf" content="abc" gives "abc", and character
// entities in the value stay undecoded.
std::string extract_csrf_token(std::string_view html) {
  constexpr std::string_view NAME_MARKER = "name=\"csrf\"";
  constexpr std::string_view CONTENT_MARKER = "content=\"";
  auto name = html.find(NAME_MARKER);
  if (name == std::string_view::npos) return {};
  auto content = html.find(CONTENT_MARKER, name);
  if (content == std::string_view::npos) return {};
  auto start = content + CONTENT_MARKER.size();
  auto end = html.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(html.substr(start, end - start));
}

Result<std::string> login_body(const std::string& username, const std::string& password) {
  try {
    nlohmann::json body = {{"password", password}, {"username", username}};
    // dump is the step that throws on ill-formed UTF-8; building the object does not check the
    // text.
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    // The reader's message would quote the offending bytes of the password.
    return fail(Error::login("user name or password is not valid UTF-8"));
  }
}

Result<LoginSession> login(HttpClient& agent, const std::string& base, const std::string& username,
                           const std::string& password) {
  LoginSession session;

  // The page load comes first because its cookies go out with the login POST, and its token is
  // kept in the session for later requests.
  auto page = send_checked(agent, HttpMethod::Get, base, page_headers(), std::nullopt);
  if (!page) return fail(page.error());
  session.cookies.merge_from_response(*page);
  session.csrf_token = extract_csrf_token(page->body);

  auto body = login_body(username, password);
  if (!body) return fail(body.error());
  std::string url = base + "/api/auth/login";
  auto headers = xhr_headers(base, std::nullopt, std::nullopt, session.cookies.to_header_string());
  // The result is looked at only after the body has been wiped, so a failed request clears it too.
  auto answer = send_checked(agent, HttpMethod::Post, url, headers, *body);
  // The request body holds the password in clear.
  wipe_secret(*body);
  if (!answer) return fail(answer.error());
  // Cookies set by the login replace those of the same name from the page load; the others stay in
  // the jar.
  session.cookies.merge_from_response(*answer);

  // The bounded reader: a deeply nested answer is refused, not recursed
  // into until the stack runs out.
  auto parsed = parse_json(answer->body);
  if (!parsed) return fail(json_read_error(parsed.error().text()));
  const Json& json = *parsed;
  // Stays null when the answer is not an object or has no such object inside, and the login then
  // fails despite its 2xx status.
  const Json* info = nullptr;
  if (json.is_object()) {
    auto it = json.find("loginInfoTO");
    if (it != json.end() && it->is_object()) info = &*it;
  }
  bool successful = false;
  if (info != nullptr) {
    auto it = info->find("successful");
    // The type is tested first because get<bool> throws on other types; the text "true" or the
    // number 1 does not count as success.
    successful = it != info->end() && it->is_boolean() && it->get<bool>();
  }
  if (!successful) {
    // The status line has one line: the answer is quoted compact and cut.
    return fail(Error::login(
        "Login failed: " +
        quote_answer(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
  }
  return session;
}

Result<void> switch_account(HttpClient& agent, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id,
                            CookieJar& cookies) {
  // The id is encoded because a character such as "&" in it would end the parameter early.
  std::string url = base_url + "/api/accounts/switch?accountId=" + encode_query_value(account_id);
  auto headers = xhr_headers(base_url, csrf_token, std::nullopt, cookies.to_header_string());
  // Uses send, not send_checked as login does, so that the code below can merge the cookies of a
  // refusal and report its body.
  auto answer = agent.send(HttpMethod::Post, url, headers, std::string_view{});
  if (!answer) return fail(answer.error());
  cookies.merge_from_response(*answer);
  if (answer->status >= 200 && answer->status <= 299) return {};
  diag_always(fmt::format("[auth] switch_account got {} for account {}: {}\n", answer->status,
                          account_id, quote_answer(answer->body)));
  // A refused switch changes nothing: the platform stays on its account,
  // and so must every order.
  auto checked = checked_answer(std::move(answer), url);
  // The status is not 2xx here, so checked_answer gives an error: "session expired" for a 401 or a
  // way to the login page, else the status error.
  return fail(Error::http(fmt::format("switch to {} refused: {}", account_id,
                                      checked ? std::string("no 2xx answer") : checked.error().text())));
}

}  // namespace quorell::dxtrade
