// Text forms of the connector's diagnostic lines (see debug_text.hpp).
#include "dxtrade/debug_text.hpp"

#include <algorithm>

namespace quorell::dxtrade {

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < n) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    pos += len;
    ++count;
  }
  return text.substr(0, std::min(pos, text.size()));
}

}  // namespace quorell::dxtrade
