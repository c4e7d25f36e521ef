// fuzz-libs: quorell_core
// The configuration reader over arbitrary text: it accepts or refuses, never
// crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorell::Config::parse(text);
  return 0;
}
