// fuzz-libs: quorell_dxtrade
// A pushed Atmosphere frame through the whole push pipeline: frame parsing,
// envelope decoding, events and the account state. Whatever the platform
// sends, nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/ws.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quorell::AppState state;
  auto [tracking, messages] = quorell::dxtrade::parse_atmosphere_frame(text);
  (void)tracking;
  for (auto& m : messages) quorell::dxtrade::apply_message(state, std::move(m));
  return 0;
}
