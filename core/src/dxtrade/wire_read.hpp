// Field readers for the DXtrade push bodies that are not plain records: each
// reads one member of a JSON object by its exact key, treats a missing key
// and JSON null alike as absent, and fails naming the key and the kind it
// found ("invalid type: string \"10\", expected a number at `bid`").
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "events.hpp"

namespace quorell::dxtrade::wire {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe(const Json& value);

// An error for a value of the wrong kind.
Error invalid_type(const Json& value, std::string_view expected, std::string_view key = {});
Error missing_field(std::string_view key);

// Fails unless the value is a JSON object; `what` names the expected record.
Result<void> require_object(const Json& value, std::string_view what);
Result<void> require_array(const Json& value, std::string_view what);

// The member, or nullptr when missing or null.
const Json* member(const Json& object, std::string_view key);

Result<std::optional<std::string>> opt_text(const Json& object, std::string_view key);
Result<std::optional<int64_t>> opt_int(const Json& object, std::string_view key);
Result<std::optional<double>> opt_real(const Json& object, std::string_view key);
Result<std::optional<bool>> opt_flag(const Json& object, std::string_view key);
Result<std::optional<std::vector<std::string>>> opt_text_list(const Json& object,
                                                              std::string_view key);

// Value readers (no key lookup); `key` only names the place in errors.
Result<std::string> text_value(const Json& value, std::string_view key);
Result<int64_t> int_value(const Json& value, std::string_view key);
Result<double> real_value(const Json& value, std::string_view key);
Result<std::vector<std::string>> text_list_value(const Json& value, std::string_view key);
Result<std::map<std::string, std::string>> text_map_value(const Json& value, std::string_view key);

}  // namespace quorell::dxtrade::wire
