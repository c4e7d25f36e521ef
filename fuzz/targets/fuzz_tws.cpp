// fuzz-libs: tws
// A byte stream from a TWS gateway through the whole decoder: framing, field
// splitting, the server hello and every message layout at a server version
// from anywhere in the supported window (picked by the first byte), plus
// both ends of the window. A hostile or broken gateway must never crash or
// hang the client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace {

void decode_one(std::string_view payload, int version) {
  auto fields = tws::split_fields(payload);
  if (!fields) return;
  (void)tws::decode_server_hello(*fields);
  (void)tws::decode_message(*fields, version);
  if (version != tws::MIN_SERVER_VERSION) {
    (void)tws::decode_message(*fields, tws::MIN_SERVER_VERSION);
  }
  if (version != tws::MAX_SERVER_VERSION) {
    (void)tws::decode_message(*fields, tws::MAX_SERVER_VERSION);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int window = tws::MAX_SERVER_VERSION - tws::MIN_SERVER_VERSION + 1;
  const int version = tws::MIN_SERVER_VERSION + data[0] % window;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The stream fed in two pieces, as a socket may deliver it.
  tws::FrameSplitter splitter;
  const size_t cut = bytes.size() / 2;
  splitter.feed(bytes.substr(0, cut));
  for (int pass = 0; pass < 2; ++pass) {
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = splitter.next();
      if (!next || !*next) break;
      decode_one(**next, version);
    }
    if (pass == 0) splitter.feed(bytes.substr(cut));
  }
  // The same bytes as one payload, without the length prefix.
  decode_one(bytes, version);
  return 0;
}
