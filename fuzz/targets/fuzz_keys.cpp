// fuzz-libs: term
// The key decoder over arbitrary terminal bytes, fed in two pieces with a
// time-out between: every byte is consumed and nothing stays pending after
// the time-out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "term/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  term::KeyDecoder decoder;
  (void)decoder.feed(bytes.substr(0, cut));
  (void)decoder.feed(bytes.substr(cut));
  (void)decoder.timeout();
  (void)decoder.timeout();
  if (decoder.pending()) std::abort();
  return 0;
}
