// fuzz-libs: quorell_core
// The configuration reader over arbitrary text: it accepts or refuses, never
// crashes. Whatever it accepts and the writer can write reads back to a file
// that writes the same text again, so saving from the editor never turns a
// working configuration into one that loads differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "config_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quorell::Config::parse(text);
  if (!config) return 0;
  auto written = quorell::render_config_toml(*config);
  if (!written) return 0;
  auto reread = quorell::Config::parse(*written);
  if (!reread) std::abort();
  auto rewritten = quorell::render_config_toml(*reread);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
