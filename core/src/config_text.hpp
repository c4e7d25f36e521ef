// Text helpers of the configuration file: rendering Config as TOML in the
// file's fixed key order, and the small pieces the reader's messages share.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace quorell {

// The configuration as TOML text: theme first (a top-level key must stand
// before the first table to read back as top-level), then [broker],
// [account], [tui], [trading] (only when it differs from the defaults) and
// one [[hotkeys]] per binding. Absent values are left
// out; username and password are never written. Fails with the reason when a
// value cannot be written so that it reads back the same (text that is not
// UTF-8, a refresh period beyond the file format's integer range).
tl::expected<std::string, std::string> render_config_toml(const Config& config);

// The existing file's text with the managed settings changed to config's:
// changed values replaced in place, removed ones deleted, new ones added
// beside their commented-out example or at the end of their table, and the
// username and password lines dropped. Everything else (comments, blank
// lines, key order, unknown keys) is kept byte for byte. nullopt when the
// old text does not parse, the hotkey table changed, or the result would not
// read back as exactly config (the caller then writes the file whole).
std::optional<std::string> edit_config_text(std::string_view old_text, const Config& config);

// A TOML basic string: double quotes, with backslash, quote and every control
// character escaped; other UTF-8 is kept as is.
std::string toml_basic_string(std::string_view text);

// The shortest decimal text that reads back to the same double, always as a
// TOML float (whole values keep ".0"; inf and nan in TOML's spelling).
std::string format_toml_real(double value);

// A text inside double quotes with backslash escapes, for messages.
std::string debug_quote(std::string_view text);

}  // namespace quorell
