// Hand-written JSON pieces (see json_write.hpp).
#include "json_write.hpp"

#include <cmath>

#include "text_utf8.hpp"
#include "types.hpp"

namespace quorell {

// Appends JSON strings and numbers to the end of a caller's buffer, with no keys or commas, so the
// caller supplies the structure around them. Escapes apply only to ASCII bytes; from 0x80 up, text
// is taken one code point at a time. An absent value comes out as null.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const std::size_t start = pos;
      if (next_code_point(text, pos)) {
        out.append(text.substr(start, pos - start));
      } else {
        out += "\xEF\xBF\xBD";
      }
      // Nothing else in this branch moves pos, so the loop relies on next_code_point to advance
      // it, on failure too.
      continue;
    }
    ++pos;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0x0F];
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += '"';
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_real(std::string& out, const std::optional<double>& value) {
  // JSON has no NaN or infinity, so those become null as well.
  if (value && std::isfinite(*value)) {
    out += format_real(*value);
  } else {
    out += "null";
  }
}

}  // namespace quorell
