// fuzz-libs: tws
// A byte stream from a TWS gateway: framing, field splitting and decoding at
// both ends of the supported server-version window. A hostile or broken
// gateway must never crash or hang the client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tws::FrameSplitter splitter;
  splitter.feed(bytes);
  for (int guard = 0; guard < 10000; ++guard) {
    auto next = splitter.next();
    if (!next || !*next) break;
    (void)tws::decode_payload(**next, 157);
    (void)tws::decode_payload(**next, 178);
  }
  // The same bytes as one payload, without the length prefix.
  (void)tws::decode_payload(bytes, 178);
  return 0;
}
