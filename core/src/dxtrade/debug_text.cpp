#include "dxtrade/debug_text.hpp"

#include "state.hpp"

namespace quorell::dxtrade {

void debug_line(std::string_view line) {
  if (debug_enabled()) write_debug_line(line);
}

}  // namespace quorell::dxtrade
