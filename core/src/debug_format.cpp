// Debug forms of diagnostic lines (see debug_format.hpp).
#include "debug_format.hpp"

#include <fmt/format.h>

#include "real_text.hpp"
#include "text_utf8.hpp"

namespace quorell {

// Builds one-line text forms of values for diagnostics. Strings inside optionals, lists and maps
// all pass through debug_text, so quotes or line breaks in the data cannot be mistaken for the
// surrounding punctuation. It walks the input by code point, and relies on next_code_point moving
// pos forward even when decoding fails, or the loop would not end. The functions share no state.
std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto code = next_code_point(text, pos);
    if (!code) {
      // The cast keeps a byte such as 0xFF from turning negative where char is signed.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[start]));
      continue;
    }
    switch (*code) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (*code < 0x20 || (*code >= 0x7F && *code <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*code));
        } else {
          // Copies the original bytes, so a multi-byte character stays whole.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_real(double value) { return real_text(value, RealLayout::Debug); }

std::string_view debug_flag(bool value) { return value ? "true" : "false"; }

std::string debug_opt(const std::optional<std::string>& value) {
  // Quoting keeps an empty text, Some(""), distinct from None.
  return value ? "Some(" + debug_text(*value) + ")" : "None";
}

std::string debug_opt(const std::optional<double>& value) {
  return value ? "Some(" + debug_real(*value) + ")" : "None";
}

std::string debug_opt(const std::optional<int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string debug_opt(const std::optional<bool>& value) {
  return value ? fmt::format("Some({})", debug_flag(*value)) : "None";
}

std::string debug_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(values[i]);
  }
  out += ']';
  return out;
}

// std::map iterates in key order, so equal maps give equal text whatever the insertion order.
std::string debug_map(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(key);
    out += ": ";
    out += debug_text(value);
  }
  out += '}';
  return out;
}

std::string debug_opt(const std::optional<std::map<std::string, std::string>>& values) {
  return values ? "Some(" + debug_map(*values) + ")" : "None";
}

std::string debug_map(const std::map<std::string, std::map<std::string, std::string>>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, inner] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(key);
    out += ": ";
    // Picks the flat-map overload, giving {"a": {"k": "v"}}; an empty inner map gives {}.
    out += debug_map(inner);
  }
  out += '}';
  return out;
}

}  // namespace quorell
