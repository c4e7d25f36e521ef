// The digits come from std::to_chars, which yields the shortest digit string
// that reads back to the same double; only their layout is ours, because the
// library's own choice between fixed and exponent form writes 1000000 as
// "1e+06".
#include "real_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "types.hpp"

namespace quorell {
namespace {

void append_exponent_form(std::string& out, std::string_view digits, int point) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += std::to_string(point - 1);
}

void append_decimal_form(std::string& out, std::string_view digits, int point) {
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
}

}  // namespace

std::string real_text(double value, RealLayout layout) {
  if (!std::isfinite(value)) {
    if (layout == RealLayout::Json) return "null";
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
  }
  // "-d.ddddddddddddddddde-308" fits comfortably.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  // to_chars wrote the exponent, so it always reads back.
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The value is 0.DIGITS times ten to the power of `point`.
  const int point = exponent + 1;
  bool decimal = false;
  if (layout == RealLayout::Json) {
    decimal = point > -5 && point <= 16;
  } else {
    decimal = value == 0.0 || (point > -4 && point <= 16);
  }
  if (decimal) {
    append_decimal_form(out, digits, point);
  } else {
    append_exponent_form(out, digits, point);
  }
  return out;
}

std::string format_real(double value) { return real_text(value, RealLayout::Json); }

}  // namespace quorell
