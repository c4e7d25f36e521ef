// Standard-error diagnostics of the DXtrade connector.
#include "dxtrade/diag.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorell::dxtrade {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool dxtrade_debug_enabled() {
  // A value that is not valid UTF-8 counts as unset, like an unreadable one.
  static const bool enabled = [] {
    const char* value = std::getenv("QUORELL_DEBUG");
    return value != nullptr && valid_utf8(value);
  }();
  return enabled;
}

void diag_always(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void diag_debug(std::string_view line) {
  if (dxtrade_debug_enabled()) diag_always(line);
}

}  // namespace quorell::dxtrade
