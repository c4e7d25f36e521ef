// Small pieces for writing JSON text by hand where the key order is fixed
// (the order journal's text, request bodies). Pure; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorell {

// Appends `text` as a JSON string: \" \\ \b \f \n \r \t escaped, other
// control characters as \u00XX, everything else as it is. A byte that is not
// valid UTF-8 becomes U+FFFD, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The same, or null when absent.
void append_json_string_or_null(std::string& out, const std::optional<std::string>& text);

// A real in shortest round-trip form, or null when absent or not finite.
void append_json_real(std::string& out, const std::optional<double>& value);

}  // namespace quorell
