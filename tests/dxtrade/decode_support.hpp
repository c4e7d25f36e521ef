// Helpers shared by the push-message tests: decode an envelope text, and
// capture the diagnostics written while doing something.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "dxtrade/types.hpp"

namespace quorell::dxtrade::test {

// Decodes one envelope text; a text that is not an envelope fails the test.
inline DxTradeMessage decode(std::string_view envelope_json) {
  auto envelope = parse_envelope(envelope_json);
  EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().display());
  if (!envelope) return message::Unknown{};
  return std::move(*envelope).into_message();
}

// Runs f and returns what it wrote to standard error.
template <typename F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  std::forward<F>(f)();
  return ::testing::internal::GetCapturedStderr();
}

// The lines of `all` that begin with `prefix`, each with its line feed.
inline std::string lines_with(const std::string& all, std::string_view prefix) {
  std::string out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size() - 1;
    std::string_view line(all.data() + pos, end - pos + 1);
    if (line.starts_with(prefix)) out.append(line);
    pos = end + 1;
  }
  return out;
}

}  // namespace quorell::dxtrade::test
