// The browser identity of the DXtrade connector: the user agent and the two
// header sets of the platform's own front end, the one a browser sends when
// it loads a page and the one its scripts send with their requests. The
// platform is only ever spoken to with these, in this order.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/http.hpp"

namespace quorell::dxtrade {

inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

inline constexpr const char* SEC_CH_UA =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";

inline constexpr const char* ACCEPT_ENCODING = "gzip, deflate, br, zstd";

inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=UTF-8";

// The headers of the login-page load.
HeaderList page_headers();

// The script header set. The anti-forgery token and the push channel's
// tracking id are left out when absent (the login POST sends neither, the
// account switch no tracking id); an empty value is still sent. `cookie` is
// the jar's header text at the moment of the request.
HeaderList xhr_headers(std::string_view base, std::optional<std::string_view> csrf_token,
                       std::optional<std::string_view> tracking_id, std::string cookie);

}  // namespace quorell::dxtrade
