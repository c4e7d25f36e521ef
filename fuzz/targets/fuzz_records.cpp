// fuzz-libs: quorell_core
// Every JSON record reader over arbitrary text, and the order's JSON form of
// whatever the reader accepts: no crash, no hang, and a written order always
// parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = quorell::parse_json(text);
  if (!json) return 0;
  (void)quorell::position_from_json(*json);
  (void)quorell::instrument_from_json(*json);
  (void)quorell::account_metrics_from_json(*json);
  (void)quorell::position_key_from_json(*json);
  (void)quorell::order_leg_from_json(*json);
  (void)quorell::string_or_number(&*json);
  (void)quorell::nan_as_none(&*json);
  if (auto order = quorell::order_from_json(*json)) {
    auto written = quorell::order_to_json(*order);
    if (!quorell::parse_json(written)) std::abort();
  }
  return 0;
}
