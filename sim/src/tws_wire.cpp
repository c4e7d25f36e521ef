// TWS API framing and number texts (see tws_wire.hpp).
#include "tws_wire.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorell::sim::tws {

// Each field gets its own NUL, so {"a", ""} becomes a 3-byte payload behind the length bytes 00 00
// 00 03. A NUL inside a field would read back as a field boundary.
std::string frame(const Fields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + payload;
}

namespace {

// Takes digits alone, with no sign or space. The six-digit cap keeps the result at 999999 or
// below, so the int cannot overflow.
std::optional<int> parse_small(const std::string& s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The caller must ensure that four bytes exist from `at`. Going through unsigned char stops bytes
// of 0x80 and above from sign-extending into the higher ones.
uint32_t read_be32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

// "v157..178 x" is cut at the space and loses its 'v', giving {157, 178}; "v178" gives {178, 178}.
// A reversed range is refused.
std::optional<VersionRange> parse_version_range(const std::string& text) {
  std::string t = text.substr(0, text.find(' '));
  if (t.size() < 2 || t[0] != 'v') return std::nullopt;
  t = t.substr(1);
  const size_t dots = t.find("..");
  if (dots == std::string::npos) {
    auto v = parse_small(t);
    if (!v) return std::nullopt;
    return VersionRange{*v, *v};
  }
  auto lo = parse_small(t.substr(0, dots));
  auto hi = parse_small(t.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return VersionRange{*lo, *hi};
}

// Hands out at most one item per call, so one feed() may need several calls until NeedMore, which
// leaves the buffer untouched.
StreamReader::Status StreamReader::next(std::string& text, Fields& fields) {
  if (!hello_done_) {
    if (buffer_.size() < 4) {
      // Compares just the bytes received so far, so a wrong first byte fails at once while an
      // empty buffer waits for more.
      if (std::memcmp(buffer_.data(), "API\0", buffer_.size()) != 0) {
        text = "the connection does not start with API\\0";
        return Status::Error;
      }
      return Status::NeedMore;
    }
    if (std::memcmp(buffer_.data(), "API\0", 4) != 0) {
      text = "the connection does not start with API\\0";
      return Status::Error;
    }
    if (buffer_.size() < 8) return Status::NeedMore;
    const uint32_t n = read_be32(buffer_, 4);
    if (n > 256) {
      text = fmt::format("version text of {} bytes", n);
      return Status::Error;
    }
    if (buffer_.size() < 8 + n) return Status::NeedMore;
    text = buffer_.substr(8, n);
    buffer_.erase(0, 8 + n);
    hello_done_ = true;
    return Status::Hello;
  }
  if (buffer_.size() < 4) return Status::NeedMore;
  const uint32_t n = read_be32(buffer_, 0);
  // Checked before waiting for the body, so an oversized length is refused without buffering its
  // payload.
  if (n > MAX_MESSAGE_LENGTH) {
    text = fmt::format("message length {} above the limit", n);
    return Status::Error;
  }
  if (buffer_.size() < 4 + static_cast<size_t>(n)) return Status::NeedMore;
  const std::string payload = buffer_.substr(4, n);
  buffer_.erase(0, 4 + static_cast<size_t>(n));
  // The required final NUL also guarantees that every find() in the loop below succeeds; two NULs
  // in a row yield an empty field.
  if (payload.empty() || payload.back() != '\0') {
    text = "message payload does not end with a NUL";
    return Status::Error;
  }
  fields.clear();
  size_t start = 0;
  while (start < payload.size()) {
    const size_t nul = payload.find('\0', start);
    fields.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return Status::Message;
}

std::string num(int64_t v) { return std::to_string(v); }

// NaN and infinities become the unset text. A whole value such as 100 gains ".0", while a text
// with an exponent stays as it is.
std::string real(double v) {
  if (!std::isfinite(v)) return DBL_MAX_TEXT;
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Whole values print through int64_t, without point or exponent; the 1e15 bound keeps that cast in
// range.
std::string decimal(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

bool is_unset(const std::string& f) {
  return f.empty() || f == INT_MAX_TEXT || f == "9223372036854775807" ||
         f == "1.7976931348623157E308" || f == "1.7976931348623157e+308";
}

// The whole field must be consumed, so "1.5x" gives nullopt, as does an unset text.
std::optional<double> parse_real(const std::string& f) {
  if (is_unset(f)) return std::nullopt;
  double v = 0;
  const char* end = f.data() + f.size();
  auto [ptr, ec] = std::from_chars(f.data(), end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Does not consult is_unset(): INT_MAX_TEXT comes back as the number 2147483647. Empty, partly
// numeric or out-of-range text gives nullopt.
std::optional<int64_t> parse_int(const std::string& f) {
  if (f.empty()) return std::nullopt;
  int64_t v = 0;
  const char* end = f.data() + f.size();
  auto [ptr, ec] = std::from_chars(f.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace quorell::sim::tws
