// What the platform's answer to a REST call means. Only a 2xx answer is a
// success; a 401, or a redirect to the login page, means the session has
// expired. For the requests that place orders (order, close) the answer
// decides between three fates: taken, refused, or unknown — an order whose
// request went out but whose answer is missing, cut or not what the platform
// sends for a taken order may be live, and is never reported as failed.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "broker.hpp"
#include "dxtrade/http.hpp"
#include "error.hpp"

namespace quorell::dxtrade {

inline constexpr const char* SESSION_EXPIRED = "session expired";

// Whether the answer sends the browser to the platform's login page: a
// redirect whose Location path is "/" or names a login page, or a GET that
// ended there after following redirects.
bool leads_to_login(const HttpResponse& response);

// The answer when its status is 2xx; "session expired" for a 401 or a way to
// the login page; status_error for any other status.
Result<HttpResponse> checked_answer(Result<HttpResponse> answer, const std::string& url);

struct OrderFate {
  enum class Kind { Taken, Refused, Unknown };
  Kind kind = Kind::Unknown;
  // Taken: the platform's answer. Unknown: why, ending in
  // "order state unknown".
  std::string text;
  // Refused: why.
  std::optional<Error> error;
};

// The fate of an order-placing request from its answer and from whether it
// had gone out: a failure before sending is a refusal (nothing reached the
// platform); a 4xx other than 401 is the platform's refusal; a 2xx must be
// a JSON object; a 5xx, a redirect elsewhere and every failure after sending
// leave the fate unknown.
OrderFate judge_order_answer(const Result<HttpResponse>& answer, const SendReport& report,
                             const std::string& url);

}  // namespace quorell::dxtrade
