// The strict JSON parser and the field reader. The parser builds the
// document itself through nlohmann's SAX interface so that it sees each key
// while the object that receives it is still open: a key met twice is refused
// there, instead of the later value silently replacing the earlier one.
#include "json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "debug_format.hpp"
#include "real_text.hpp"

namespace quorell {
namespace {

// Turns JSON text into a Json tree, then reads typed optional fields out of one object of that
// tree. parse_json drives the builder with parser events; a callback returning false stops the
// parse, and the text it left behind becomes the returned error. FieldReader goes through lookup
// for its reads, so an absent key and a null look alike, and once an error is recorded later reads
// find nothing. That keeps the first problem, worded with its dotted path, and lets a caller read
// a run of fields before checking for failure.
class StrictDocumentBuilder {
 public:
  explicit StrictDocumentBuilder(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return place(Json(value)) != nullptr;
  }
  bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Reserves the member with a null placeholder and remembers its slot for the value event that
  // follows. The key is copied rather than moved because the error text still needs it when the
  // insert fails: {"a":1,"a":2} stops at the second key with "duplicate field `a`".
  bool key(Json::string_t& key) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [slot, inserted] = members.emplace(key, nullptr);
    if (!inserted) {
      error_ = fmt::format("duplicate field `{}`", key);
      return false;
    }
    key_slot_ = &slot->second;
    return true;
  }

  // Reached for errors the parser finds itself. When a callback returns false the parser stops
  // without coming here, so the duplicate-key and depth messages are not overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The container is placed while its parent is still on top of the stack, and pushed only
  // afterwards; the other way round it would be placed into itself. The size is checked after the
  // push, so exactly JSON_MAX_DEPTH nested containers pass and one more is refused.
  bool open(Json::value_t kind) {
    Json* container = place(Json(kind));
    open_.push_back(container);
    if (open_.size() > JSON_MAX_DEPTH) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // Puts a value where the parser stands: the document itself, the next
  // element of the open array, or the slot of the key just read. Containers
  // on the open stack stay put: only the innermost one grows, and elements
  // of a std::map never move.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *key_slot_ = std::move(value);
    // A nested object moves key_slot_ to its own members, and closing it does not restore the old
    // slot. None is needed: in {"a":{"b":1},"c":2} the key event for c sets the slot again before
    // 2 arrives.
    return key_slot_;
  }

  Json& root_;
  // Containers still open, outermost first; the last receives the next value. Empty means the root
  // is still to come or already finished.
  std::vector<Json*> open_;
  Json* key_slot_ = nullptr;
  std::string error_;
};

std::string at_path(std::string_view problem, std::string_view path) {
  if (path.empty()) return std::string(problem);
  return fmt::format("{} at `{}`", problem, path);
}

}  // namespace

// sax_parse is strict by default, so anything but white space after the root value, as in "1 2",
// is refused too.
Result<Json> parse_json(std::string_view text) {
  Json root;
  StrictDocumentBuilder builder(root);
  bool complete = false;
  try {
    complete = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& error) {
    return fail(Error::json(error.what()));
  }
  if (!complete) {
    return fail(Error::json(builder.error().empty() ? "incomplete document" : builder.error()));
  }
  return root;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string " + debug_text(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", debug_real(value.get<double>()));
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::null:
      return "null";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

// Null and absent give nullopt, and a string is returned without quotes. The integer 7 becomes
// "7", true becomes "true" and an array [1, 2] becomes the compact "[1,2]".
std::optional<std::string> string_or_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value->get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value->get<uint64_t>());
    case Json::value_t::number_float:
      return format_real(value->get<double>());
    default:
      // Texts inside are valid UTF-8 (the parser checked them), so the
      // writer cannot fail on them.
      return value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A value of another kind, such as a string, counts as absent instead of being an error. Integers
// are converted to double, so those beyond 2^53 may be rounded.
std::optional<double> nan_as_none(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

FieldReader::FieldReader(const Json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) {
    error_ = Error::json(at_path(
        fmt::format("invalid type: {}, expected an object", describe_json_value(value_)), path_));
  }
}

// The error check must come first: it also covers a value that is not an object, on which get_ref
// would throw.
const Json* FieldReader::lookup(std::string_view key) const {
  if (error_) return nullptr;
  const auto& members = value_.get_ref<const Json::object_t&>();
  const auto found = members.find(key);
  if (found == members.end() || found->second.is_null()) return nullptr;
  return &found->second;
}

std::string FieldReader::child_path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

// Overwrites error_ unconditionally. The first error survives because callers get here only after
// lookup returned a value, which it does not do once an error is set.
void FieldReader::record_error(std::string_view key, const std::string& problem) {
  error_ = Error::json(at_path(problem, child_path(key)));
}

void FieldReader::wrong_kind(std::string_view key, const Json& value, std::string_view expected) {
  record_error(key,
               fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// Absent, null or wrong-kind input leaves `out` as the caller had it.
void FieldReader::text(std::string_view key, std::optional<std::string>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  if (!value->is_string()) return wrong_kind(key, *value, "a string");
  out = value->get<std::string>();
}

void FieldReader::real(std::string_view key, std::optional<double>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  if (!value->is_number()) return wrong_kind(key, *value, "a number");
  out = value->get<double>();
}

void FieldReader::integer(std::string_view key, std::optional<int64_t>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  // Unsigned is tested first because is_number_integer is true for unsigned values as well.
  // 9223372036854775808, one past the int64 maximum, is refused here instead of wrapping negative.
  // 5.0 is refused further down, since it parses as a floating point value.
  if (value->is_number_unsigned()) {
    const auto number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return record_error(key, fmt::format("invalid value: integer `{}`, expected i64", number));
    }
    out = static_cast<int64_t>(number);
    return;
  }
  if (!value->is_number_integer()) return wrong_kind(key, *value, "i64");
  out = value->get<int64_t>();
}

void FieldReader::small_integer(std::string_view key, std::optional<int32_t>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  if (!value->is_number_integer()) return wrong_kind(key, *value, "i32");
  // Unsigned values are compared as uint64: 18446744073709551615 read as int64 would be -1 and
  // pass the range test.
  const bool in_range =
      value->is_number_unsigned()
          ? value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
          : value->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                value->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!in_range) {
    return record_error(
        key, fmt::format("invalid value: {}, expected i32", describe_json_value(*value)));
  }
  out = static_cast<int32_t>(value->get<int64_t>());
}

void FieldReader::flag(std::string_view key, std::optional<bool>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  if (!value->is_boolean()) return wrong_kind(key, *value, "a boolean");
  out = value->get<bool>();
}

void FieldReader::any(std::string_view key, std::optional<Json>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  out = *value;
}

// Unlike text, this always assigns, so an absent key or an earlier error clears whatever `out`
// held. loose_real does the same.
void FieldReader::id_text(std::string_view key, std::optional<std::string>& out) {
  out = string_or_number(lookup(key));
}

void FieldReader::loose_real(std::string_view key, std::optional<double>& out) {
  out = nan_as_none(lookup(key));
}

void FieldReader::text_map(std::string_view key,
                           std::optional<std::map<std::string, std::string>>& out) {
  const Json* value = lookup(key);
  if (value == nullptr) return;
  if (!value->is_object()) return wrong_kind(key, *value, "a map");
  // Entries are gathered locally so that a bad one leaves `out` untouched. An empty object yields
  // a present but empty map.
  std::map<std::string, std::string> entries;
  for (const auto& [name, entry] : value->get_ref<const Json::object_t&>()) {
    // A null entry is refused here, as lookup's null-means-absent rule covers only the map itself.
    // The path names the entry, for example `tags.a` for entry a of the top-level key tags.
    if (!entry.is_string()) {
      error_ = Error::json(
          at_path(fmt::format("invalid type: {}, expected a string", describe_json_value(entry)),
                  fmt::format("{}.{}", child_path(key), name)));
      return;
    }
    entries.emplace(name, entry.get<std::string>());
  }
  out = std::move(entries);
}

}  // namespace quorell
