// The "[ws]" diagnostics of the push channel: the line writer (gated by
// QUORELL_DEBUG, read once per process) and the text forms the lines use.
//
// Any thread; each line goes to standard error in one write so lines from
// the reader thread and the connection thread never interleave mid-line.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quorell::dxtrade {

// Writes line plus a line feed to standard error when debugging is on.
void debug_line(std::string_view line);

// The first n characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

// A text inside double quotes with backslash escapes.
std::string debug_quote(std::string_view text);

// {"k": "v", ...}
std::string debug_map(const std::map<std::string, std::string>& map);
// {"acc": {"STOCK": "SMART"}, ...}
std::string debug_map(const std::map<std::string, std::map<std::string, std::string>>& map);

}  // namespace quorell::dxtrade
