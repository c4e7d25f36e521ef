// Reading the platform's JSON into records: the strict parser (no duplicate
// keys) and the field reader that every record reader is built from, so the
// connectors' own wire bodies follow the same rules and error wording as the
// core records. Pure; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace quorell {

// Objects nested deeper than this are refused while parsing ("recursion limit
// exceeded"): writing a value back out recurses once per level, and no
// message of either broker comes near it.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// An instrument read from the whole text of an answer, with the outcome of
// parse_json plus instrument_from_json, but straight from the parser when the
// text is plain.
Result<Instrument> instrument_from_text(std::string_view text);

// What a value is, in the words of the reading errors: `string "10"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`.
std::string describe_json_value(const Json& value);

// Reads the fields of one JSON object. Every reader leaves its output absent
// when the key is missing or null, fills it on the right kind, and records
// the first wrong kind as an error naming the field's path; after the first
// error the remaining calls do nothing. Keys are matched exactly; keys nobody
// asks for are skipped.
class FieldReader {
 public:
  // `path` says where the object sits ("" for the document itself,
  // "legs[1]", "positionKey"); a value that is not an object is an error.
  explicit FieldReader(const Json& value, std::string path = {});

  void text(std::string_view key, std::optional<std::string>& out);
  void real(std::string_view key, std::optional<double>& out);
  void integer(std::string_view key, std::optional<int64_t>& out);
  // Signed 32-bit; an integer outside its range is an error.
  void small_integer(std::string_view key, std::optional<int32_t>& out);
  void flag(std::string_view key, std::optional<bool>& out);
  // The value as it came.
  void any(std::string_view key, std::optional<Json>& out);
  // string_or_number: never an error.
  void id_text(std::string_view key, std::optional<std::string>& out);
  // nan_as_none: never an error.
  void loose_real(std::string_view key, std::optional<double>& out);
  // An object whose values must all be strings.
  void text_map(std::string_view key, std::optional<std::map<std::string, std::string>>& out);

  // A nested record read by `read(value, path)` -> Result<T>.
  template <typename T, typename Read>
  void record(std::string_view key, std::optional<T>& out, Read read) {
    const Json* value = lookup(key);
    if (value == nullptr) return;
    auto item = read(*value, child_path(key));
    if (!item) {
      error_ = std::move(item.error());
      return;
    }
    out = std::move(*item);
  }

  // An array of records, each read by `read(value, path)` -> Result<T>.
  template <typename T, typename Read>
  void list(std::string_view key, std::optional<std::vector<T>>& out, Read read) {
    const Json* value = lookup(key);
    if (value == nullptr) return;
    if (!value->is_array()) {
      wrong_kind(key, *value, "a sequence");
      return;
    }
    std::vector<T> items;
    items.reserve(value->size());
    const std::string base = child_path(key);
    for (std::size_t i = 0; i < value->size(); ++i) {
      auto item = read((*value)[i], base + "[" + std::to_string(i) + "]");
      if (!item) {
        error_ = std::move(item.error());
        return;
      }
      items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  // The record, or the first error met while reading it.
  template <typename T>
  Result<T> finish(T record) {
    if (error_) return fail(std::move(*error_));
    return record;
  }

 private:
  // The value under `key`, or nullptr when it is missing or null or an error
  // was already recorded.
  const Json* lookup(std::string_view key) const;
  std::string child_path(std::string_view key) const;
  void wrong_kind(std::string_view key, const Json& value, std::string_view expected);
  void record_error(std::string_view key, const std::string& problem);

  const Json& value_;
  std::string path_;
  std::optional<Error> error_;
};

}  // namespace quorell
