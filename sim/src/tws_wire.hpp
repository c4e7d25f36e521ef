// The TWS API socket framing as the gateway side speaks it: the client's
// "API\0" hello, length-prefixed messages of NUL-terminated fields, and the
// number renderings TWS uses. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorell::sim::tws {

using Fields = std::vector<std::string>;

// The largest message IB's readers accept.
constexpr uint32_t MAX_MESSAGE_LENGTH = 0xFFFFFF;
constexpr const char* DBL_MAX_TEXT = "1.7976931348623157E308";
constexpr const char* INT_MAX_TEXT = "2147483647";

// One framed message: 4-byte big-endian length, then every field + NUL.
std::string frame(const Fields& fields);

struct VersionRange {
  int min = 0;
  int max = 0;
};
// Parses "v157..178", "v178" or either followed by " options".
std::optional<VersionRange> parse_version_range(const std::string& text);

// Incremental reader of the client's byte stream.
class StreamReader {
 public:
  enum class Status { NeedMore, Hello, Message, Error };
  void feed(const char* data, size_t size) { buffer_.append(data, size); }
  // The first call expects the hello ("API\0" + length + text); later calls
  // expect framed messages. On Hello, `text` holds the version text; on
  // Message, `fields` holds the fields; on Error, `text` holds the reason.
  Status next(std::string& text, Fields& fields);
  // Bytes fed but not yet taken by next().
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool hello_done_ = false;
};

// Numbers as TWS writes them: integers plainly, reals in shortest form.
std::string num(int64_t v);
std::string real(double v);
// A quantity as a decimal text ("100", "0.5").
std::string decimal(double v);

// Readers that accept every unset rendering clients use.
bool is_unset(const std::string& field);
std::optional<double> parse_real(const std::string& field);
std::optional<int64_t> parse_int(const std::string& field);

}  // namespace quorell::sim::tws
