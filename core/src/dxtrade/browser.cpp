// The header tables of the platform's browser front end.
#include "dxtrade/browser.hpp"

namespace quorell::dxtrade {

// Describes a navigation started by the user, not by another page: site "none" and user "?1",
// where "?1" is true and "?0" false. No Cookie is included, as login sends these while its jar is
// still empty.
HeaderList page_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", ACCEPT_ENCODING},
      {"Sec-CH-UA", SEC_CH_UA},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

HeaderList xhr_headers(std::string_view base, std::optional<std::string_view> csrf_token,
                       std::optional<std::string_view> tracking_id, std::string cookie) {
  HeaderList headers = {
      {"Content-Type", JSON_CONTENT_TYPE},    {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},  {"Accept-Encoding", ACCEPT_ENCODING},
      {"X-Requested-With", "XMLHttpRequest"},
  };
  // The optional headers are added at this point, not at the end, so the fixed ones keep their
  // order around them.
  if (csrf_token) headers.emplace_back("X-CSRF-Token", std::string(*csrf_token));
  if (tracking_id) headers.emplace_back("X-Atmosphere-tracking-id", std::string(*tracking_id));
  headers.emplace_back("Sec-CH-UA", SEC_CH_UA);
  headers.emplace_back("Sec-CH-UA-Mobile", "?0");
  headers.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
  headers.emplace_back("Sec-Fetch-Dest", "empty");
  headers.emplace_back("Sec-Fetch-Mode", "cors");
  headers.emplace_back("Sec-Fetch-Site", "same-origin");
  headers.emplace_back("Origin", std::string(base));
  headers.emplace_back("Referer", std::string(base) + "/");
  // Added even when the text is empty.
  headers.emplace_back("Cookie", std::move(cookie));
  return headers;
}

}  // namespace quorell::dxtrade
