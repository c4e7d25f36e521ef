/*
 * Turns JSON values into typed C++ values, or into an Error that tells the kind found and the kind
 * expected. The *_value readers convert a value already in hand and never accept null. The opt_*
 * readers go through optional_member, which looks the key up with `member` and calls the matching
 * value reader only when something other than null is there. Callers check with require_object
 * first, because `member` itself cannot tell a non-object from a missing key. Nothing is shared
 * between calls.
 */
#include "dxtrade/wire_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace quorell::dxtrade::wire {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // For a string, dump() adds the quotes and escapes itself, so the text 10 reads as string
      // "10" and cannot be mistaken for the number, shown as integer `10`.
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected, std::string_view key) {
  // Without a key the "at" part is left out. That is the case for a whole body or list entry,
  // where no member name applies.
  if (key.empty())
    return Error::json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
  return Error::json(
      fmt::format("invalid type: {}, expected {} at `{}`", describe(value), expected, key));
}

Error missing_field(std::string_view key) {
  return Error::json(fmt::format("missing field `{}`", key));
}

Result<void> require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(invalid_type(value, what));
  return {};
}

Result<void> require_array(const Json& value, std::string_view what) {
  if (!value.is_array()) return fail(invalid_type(value, what));
  return {};
}

const Json* member(const Json& object, std::string_view key) {
  // On a value that is not an object, find gives end(), so the result is nullptr just as for a
  // missing key. A pointer that is returned belongs to `object` and lasts only as long as it is
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> text_value(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail(invalid_type(value, "a string", key));
  return value.get<std::string>();
}

Result<int64_t> int_value(const Json& value, std::string_view key) {
  // The library counts unsigned numbers as integers too, so the second test leaves only the signed
  // ones, which always fit. The parser stores non-negative numbers as unsigned, and those go on to
  // the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    // Checked before the cast, which would otherwise turn a large value negative:
    // 9223372036854775807 passes, 9223372036854775808 fails.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(
          Error::json(fmt::format("invalid value: integer `{}`, expected i64 at `{}`", u, key)));
    }
    return static_cast<int64_t>(u);
  }
  // Numbers written with a fraction or exponent end here as well, even whole ones: 10.0 is a
  // floating point value and is not rounded or converted.
  return fail(invalid_type(value, "an integer", key));
}

Result<double> real_value(const Json& value, std::string_view key) {
  // Integers are accepted, so a price sent as 10 reads as 10.0. Above 2^53 a double can no longer
  // hold every integer exactly.
  if (!value.is_number()) return fail(invalid_type(value, "a number", key));
  return value.get<double>();
}

Result<std::vector<std::string>> text_list_value(const Json& value, std::string_view key) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence", key));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // An entry that is not a string, null included, fails the whole list. The error carries the
    // list's key, not the position of the entry.
    auto text = text_value(item, key);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::map<std::string, std::string>> text_map_value(const Json& value, std::string_view key) {
  if (!value.is_object()) return fail(invalid_type(value, "a map", key));
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // From here the error names the entry's own key instead of the map's, so it points at the
    // exact value that is not a string.
    auto text = text_value(it.value(), it.key());
    if (!text) return fail(text.error());
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

// Keeps three outcomes apart: an empty optional for a missing or null member, a filled one for a
// good value, and an error for a value of the wrong kind. A caller therefore has to test the
// Result before looking at the optional inside it.
template <typename T, typename Reader>
static Result<std::optional<T>> optional_member(const Json& object, std::string_view key,
                                                Reader read) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<T>{};
  auto result = read(*value, key);
  if (!result) return fail(result.error());
  return std::optional<T>(std::move(*result));
}

Result<std::optional<std::string>> opt_text(const Json& object, std::string_view key) {
  return optional_member<std::string>(object, key, text_value);
}

Result<std::optional<int64_t>> opt_int(const Json& object, std::string_view key) {
  return optional_member<int64_t>(object, key, int_value);
}

Result<std::optional<double>> opt_real(const Json& object, std::string_view key) {
  return optional_member<double>(object, key, real_value);
}

Result<std::optional<bool>> opt_flag(const Json& object, std::string_view key) {
  return optional_member<bool>(object, key, [](const Json& v, std::string_view k) -> Result<bool> {
    // Only true and false count; 0, 1 and "true" are errors.
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean", k));
    return v.get<bool>();
  });
}

Result<std::optional<std::vector<std::string>>> opt_text_list(const Json& object,
                                                              std::string_view key) {
  return optional_member<std::vector<std::string>>(object, key, text_list_value);
}

}  // namespace quorell::dxtrade::wire
