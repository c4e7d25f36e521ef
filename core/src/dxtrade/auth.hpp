// Logging in to the DXtrade platform the way its browser front end does: the
// cookie jar the connector keeps itself, the anti-forgery token scraped from
// the login page, the login exchange and the account-switch request.
//
// The login exchange runs on the connection thread with a jar only it sees.
// CookieJar has no lock: its owner (the session handle) keeps it under one.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "dxtrade/http.hpp"
#include "error.hpp"

namespace quorell::dxtrade {

// The platform's session cookies: name -> value. A later cookie replaces an
// earlier one of the same name; nothing is ever removed, and attributes
// (path, domain, expiry, flags) are not kept.
class CookieJar {
 public:
  // Takes every Set-Cookie header of one answer, in order.
  void merge_from_response(const HttpResponse& response);
  // Takes one Set-Cookie value; a value whose first part has no "=" is
  // ignored.
  void merge_set_cookie(std::string_view set_cookie);
  // "name=value" pairs joined with "; "; empty for an empty jar. Also the
  // Cookie text of the push channel's upgrade request.
  std::string to_header_string() const;

  const std::map<std::string, std::string>& entries() const { return cookies_; }

 private:
  std::map<std::string, std::string> cookies_;
};

// The anti-forgery token of the login page: the text inside the quotes of the
// first content="..." at or after the first name="csrf"; empty when either
// marker or the closing quote is missing.
std::string extract_csrf_token(std::string_view html);

// {"password":...,"username":...} written compactly, or an error when either
// text is not valid UTF-8 (JSON cannot carry it). Never print the result.
Result<std::string> login_body(const std::string& username, const std::string& password);

struct LoginSession {
  CookieJar cookies;
  std::string csrf_token;
};

// Loads the login page, posts the credentials to "/api/auth/login" and checks
// "/loginInfoTO/successful" in the answer. `base` has no trailing "/".
Result<LoginSession> login(HttpClient& agent, const std::string& base, const std::string& username,
                           const std::string& password);

// Asks the platform to make `account_id` the session's account. Only a 2xx
// answer is a success; any other is reported on standard error and fails
// ("switch to {id} refused: …"). The caller holds the jar's lock for the
// whole call; the answer's cookies are merged into it.
Result<void> switch_account(HttpClient& agent, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id,
                            CookieJar& cookies);

}  // namespace quorell::dxtrade
