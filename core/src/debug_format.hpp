// The debug forms of values in diagnostic lines: a text inside double quotes
// with backslash escapes, an optional value as Some(...) or None, lists in
// square brackets and maps in braces ("[\"a\", \"b\"]", "{\"k\": \"v\"}").
// Shared by the account state and the connectors. Pure, apart from
// write_debug_line, which writes to standard error; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorell {

// "\"text\"": \" \\ \n \r \t \0 escaped, other control characters (C0, DEL,
// C1) as \u{1b}; a byte that is not valid UTF-8 as \xFF.
std::string debug_text(std::string_view text);
// 12.0 -> "12.0", 1e16 -> "1e16", NaN -> "NaN".
std::string debug_real(double value);
std::string_view debug_flag(bool value);

std::string debug_opt(const std::optional<std::string>& value);
std::string debug_opt(const std::optional<double>& value);
std::string debug_opt(const std::optional<int64_t>& value);
std::string debug_opt(const std::optional<bool>& value);

std::string debug_list(const std::vector<std::string>& values);
std::string debug_map(const std::map<std::string, std::string>& values);
std::string debug_opt(const std::optional<std::map<std::string, std::string>>& values);
std::string debug_map(const std::map<std::string, std::map<std::string, std::string>>& values);

// Writes one diagnostic line and its line feed to standard error with one
// write, so lines from several threads never interleave within a line.
void write_debug_line(std::string_view line);

// Whether a value of QUORELL_DEBUG turns the diagnostics on: any value that is
// valid UTF-8, the empty text included; an unset variable (nullptr) does not.
bool debug_env_value_enables(const char* value);

}  // namespace quorell
