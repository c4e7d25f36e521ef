// The byte layer of the TWS socket protocol (see wire.hpp).
#include "tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tws {

namespace {

// Shifts write the most significant byte first whatever the host's byte order: 258 becomes 00 00
// 01 02.
void append_be32(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

uint32_t read_be32(const char* p) {
  // Going through unsigned char stops bytes from 0x80 up from sign-extending and spoiling the
  // other bits.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// NUL has to be refused because it ends a field. Bytes above 126 are refused too, so non-ASCII
// UTF-8 text does not pass.
bool is_sendable(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 32 && u <= 126) || c == '\t' || c == '\n' || c == '\r';
}

// Fixed notation never yields an exponent: 1e-7 becomes "0.0000001". The largest double needs 309
// digits and the smallest ones somewhat more, which the 400 bytes hold.
std::string shortest(double value) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Compares text, not values, so a spelling outside this list is not recognised here; real_max adds
// a check by value.
bool is_unset_text(std::string_view t) {
  return t.empty() || t == "2147483647" || t == "9223372036854775807" ||
         t == "1.7976931348623157E308" || t == "1.7976931348623157e+308" ||
         t == "1.7976931348623157e308";
}

}  // namespace

// The length covers only the version text, not the "API" and NUL before it. For 100 and 187 the
// text is "v100..187" and the length 9.
std::string client_hello(int min_version, int max_version) {
  std::string text = min_version == max_version
                         ? "v" + std::to_string(min_version)
                         : "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
  std::string out("API", 3);
  out.push_back('\0');
  append_be32(out, static_cast<uint32_t>(text.size()));
  out += text;
  return out;
}

// The length prefix does not count its own four bytes, matching what FrameSplitter::next expects.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  append_be32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload.data(), payload.size());
  return out;
}

// The first error is kept and later ones ignored. Bytes are still appended after an error so that
// calls can be chained, but finish() then returns the error instead of the payload.
FieldWriter& FieldWriter::str(std::string_view value) {
  if (!error_) {
    for (char c : value) {
      if (!is_sendable(c)) {
        error_ = "the text \"" + std::string(value.substr(0, 40)) +
                 "\" holds a character TWS does not accept";
        break;
      }
    }
  }
  payload_.append(value.data(), value.size());
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::num(long long value) { return str(std::to_string(value)); }

FieldWriter& FieldWriter::real(double value) {
  // The error is set here, and an empty field stands in for the number.
  if (!std::isfinite(value) && !error_) error_ = "a number to send is not finite";
  return str(std::isfinite(value) ? shortest(value) : std::string());
}

FieldWriter& FieldWriter::real_point(double value) {
  if (!std::isfinite(value)) return real(value);
  std::string text = shortest(value);
  // 150 becomes "150.0", while 2.5 stays as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return str(text);
}

FieldWriter& FieldWriter::opt_real(std::optional<double> value) {
  return value ? real(*value) : str("");
}

Result<std::string> FieldWriter::finish() && {
  if (error_) return fail(ErrorKind::Invalid, *error_);
  return std::move(payload_);
}

// An empty optional means more bytes are needed, which differs from a frame of length 0, returned
// as an empty string. One call yields at most one frame, so call it until it returns the empty
// optional.
Result<std::optional<std::string>> FrameSplitter::next() {
  if (buffered() < 4) return std::optional<std::string>();
  uint32_t length = read_be32(buffer_.data() + start_);
  // Tested before waiting for the body, so an absurd length fails at once instead of making the
  // buffer fill up towards it.
  if (length > MAX_MESSAGE_LENGTH) {
    return fail(ErrorKind::Protocol, "TWS sent a frame of " + std::to_string(length) +
                                         " bytes, more than the limit of " +
                                         std::to_string(MAX_MESSAGE_LENGTH));
  }
  // start_ has not moved yet, so the next call reads the same header again.
  if (buffered() - 4 < length) return std::optional<std::string>();
  std::string payload = buffer_.substr(start_ + 4, length);
  start_ += 4 + length;
  // Keep the buffer from growing without end while staying cheap per frame.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    // Erasing waits until over half the buffer is consumed, so each erase moves fewer bytes than
    // it frees: 70000 consumed of 100000 moves only 30000.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return std::optional<std::string>(std::move(payload));
}

// The fields are views into the payload, which must outlive them. Adjacent NULs give empty fields,
// which keeps positions intact.
Result<std::vector<std::string_view>> split_fields(std::string_view payload) {
  if (payload.empty()) return fail(ErrorKind::Protocol, "TWS sent an empty message");
  // This also guarantees that every find below meets a NUL, so end is never npos.
  if (payload.back() != '\0') {
    return fail(ErrorKind::Protocol, "TWS sent a message whose last field is not terminated");
  }
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<double> parse_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text == "Infinity" || text == "Infinite") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity" || text == "-Infinite") return -std::numeric_limits<double>::infinity();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading plus sign.
  if (*first == '+') ++first;
  double value = 0;
  auto r = std::from_chars(first, last, value, std::chars_format::general);
  // The whole text has to be consumed, so "1.5x" is refused rather than read as 1.5.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  if (std::isnan(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') ++first;
  int64_t value = 0;
  auto r = std::from_chars(first, last, value);
  if (r.ec != std::errc() || r.ptr != last || first == last) return std::nullopt;
  return value;
}

void FieldReader::fail_at(std::size_t index, const char* what, std::string_view text,
                          const char* kind) {
  if (error_) return;
  error_ = std::string(name_) + ": field " + std::to_string(index) + " (" + what + ") \"" +
           std::string(text.substr(0, 40)) + "\" is not " + kind;
}

// After the first error this returns nothing and stops advancing, so the getters fall back to
// empty or zero values. Callers must check for the error before trusting what they read.
std::optional<std::string_view> FieldReader::take(const char* what) {
  if (error_) return std::nullopt;
  if (pos_ >= fields_.size()) {
    error_ = std::string(name_) + ": the message ends before field " + std::to_string(pos_) + " (" +
             what + ")";
    return std::nullopt;
  }
  return fields_[pos_++];
}

std::string FieldReader::str(const char* what) {
  auto f = take(what);
  return f ? std::string(*f) : std::string();
}

// An empty field counts as 0 without an error; only malformed or out-of-range text fails.
int FieldReader::integer(const char* what) {
  auto f = take(what);
  if (!f || f->empty()) return 0;
  auto v = parse_integer(*f);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    // take() has already moved on, hence pos_ - 1 for the field being reported.
    fail_at(pos_ - 1, what, *f, "a 32-bit integer");
    return 0;
  }
  return static_cast<int>(*v);
}

int64_t FieldReader::long_integer(const char* what) {
  auto f = take(what);
  if (!f || f->empty()) return 0;
  auto v = parse_integer(*f);
  if (!v) {
    fail_at(pos_ - 1, what, *f, "an integer");
    return 0;
  }
  return *v;
}

double FieldReader::real(const char* what) {
  auto f = take(what);
  if (!f || f->empty()) return 0.0;
  auto v = parse_real(*f);
  if (!v) {
    fail_at(pos_ - 1, what, *f, "a number");
    return 0.0;
  }
  return *v;
}

std::optional<int> FieldReader::int_max(const char* what) {
  auto f = take(what);
  // The unset test comes before the range check, so the 64-bit maximum reads as unset instead of
  // failing as too large.
  if (!f || is_unset_text(*f)) return std::nullopt;
  auto v = parse_integer(*f);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    fail_at(pos_ - 1, what, *f, "a 32-bit integer");
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

std::optional<double> FieldReader::real_max(const char* what) {
  auto f = take(what);
  if (!f || is_unset_text(*f)) return std::nullopt;
  auto v = parse_real(*f);
  if (!v) {
    fail_at(pos_ - 1, what, *f, "a number");
    return std::nullopt;
  }
  // Catches UNSET_DOUBLE in a spelling that is_unset_text does not list.
  if (*v == UNSET_DOUBLE) return std::nullopt;
  return v;
}

std::optional<double> FieldReader::decimal(const char* what) { return real_max(what); }

void FieldReader::skip(std::size_t count) {
  // Going through take() makes skipping past the end an error as well.
  for (std::size_t i = 0; i < count; ++i) take("skipped");
}

}  // namespace tws
