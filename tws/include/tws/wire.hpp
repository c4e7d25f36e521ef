// The byte layer of the TWS socket protocol: the client hello, length-prefixed
// frames, NUL-terminated fields and the typed field readers. Pure functions
// and small value types with no socket, so every piece can be fed bytes in a
// test or a fuzzer. Any thread may use them; an instance belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"

namespace tws {

// The server versions we announce. 157 is the oldest TWS build still in use;
// above 178 the message layouts move on to fields we do not read.
inline constexpr int MIN_SERVER_VERSION = 157;
inline constexpr int MAX_SERVER_VERSION = 178;

// TWS's own reader refuses longer frames; a bigger length prefix means the
// stream is out of step, which no later byte can repair.
inline constexpr std::size_t MAX_MESSAGE_LENGTH = 0xFFFFFF;

inline constexpr int UNSET_INT = 2147483647;
inline constexpr double UNSET_DOUBLE = 1.7976931348623157e308;

// "API\0", a 4-byte big-endian length, then "v<min>..<max>" (or "v<n>").
std::string client_hello(int min_version, int max_version);

// Prefixes a payload with its 4-byte big-endian length.
std::string frame(std::string_view payload);

// Builds one message payload. Strings must be printable ASCII (TWS rejects
// anything else and a NUL would split the field); the first offending value
// is remembered and reported by finish().
class FieldWriter {
 public:
  FieldWriter& str(std::string_view value);
  FieldWriter& num(long long value);
  FieldWriter& boolean(bool value) { return num(value ? 1 : 0); }
  // Shortest round-trip decimal text ("150.25", "100", "0.5").
  FieldWriter& real(double value);
  // A real that TWS expects with a decimal point even when whole ("0.0").
  FieldWriter& real_point(double value);
  // "" for an absent value.
  FieldWriter& opt_real(std::optional<double> value);

  Result<std::string> finish() &&;

 private:
  std::string payload_;
  std::optional<std::string> error_;
};

// Cuts a byte stream into frame payloads. Feed it whatever the socket gave;
// take payloads until it has none complete.
class FrameSplitter {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
  // A complete payload, nullopt when more bytes are needed, or an error when
  // the length prefix exceeds MAX_MESSAGE_LENGTH (the stream is then lost).
  Result<std::optional<std::string>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Splits a payload into its fields. Every field ends with a NUL, so a
// payload that does not end with one was cut short and is refused.
Result<std::vector<std::string_view>> split_fields(std::string_view payload);

// Reads the fields of one message in order. The first failure (a missing
// field or a number that does not parse) is kept and every later read gives
// a default, so a decoder walks the whole layout and checks ok() once.
class FieldReader {
 public:
  FieldReader(std::string_view message_name, std::span<const std::string_view> fields,
              std::size_t start = 1)
      : name_(message_name), fields_(fields), pos_(start) {}

  std::string str(const char* what);
  // "" reads as 0, as TWS's own decoders do for plain numbers.
  int integer(const char* what);
  int64_t long_integer(const char* what);
  double real(const char* what);
  bool boolean(const char* what) { return integer(what) != 0; }
  // "" and the unset sentinels read as absent.
  std::optional<int> int_max(const char* what);
  std::optional<double> real_max(const char* what);
  std::optional<double> decimal(const char* what);
  void skip(std::size_t count);

  bool ok() const { return !error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }

 private:
  std::optional<std::string_view> take(const char* what);
  void fail_at(std::size_t index, const char* what, std::string_view text, const char* kind);

  std::string_view name_;
  std::span<const std::string_view> fields_;
  std::size_t pos_;
  std::optional<std::string> error_;
};

// Parses a real in the C locale; accepts exponents and "Infinity".
std::optional<double> parse_real(std::string_view text);
// Parses a whole decimal number with an optional sign; nothing else allowed.
std::optional<int64_t> parse_integer(std::string_view text);

}  // namespace tws
