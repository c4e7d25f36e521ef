// The debug forms of values in diagnostic lines: a text inside double quotes
// with backslash escapes, an optional value as Some(...) or None, lists in
// square brackets and maps in braces ("[\"a\", \"b\"]", "{\"k\": \"v\"}").
// Shared by the account state and the connectors. Pure; any thread may call
// them.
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

}  // namespace quorell
