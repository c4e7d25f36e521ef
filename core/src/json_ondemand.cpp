// The checks and field readers of the direct readers: whole-value checking
// for skipped values, numbers with the document reader's kinds, and the
// per-thread parser.
#include "json_ondemand.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "real_text.hpp"

namespace quorell::ondemand_read {
namespace {

using simdjson::SUCCESS;

// What a number token looks like: whether it is written as an integer,
// whether it has an exponent, and how many digits its mantissa has.
struct TokenShape {
  bool integer = true;
  bool exponent = false;
  std::size_t mantissa_digits = 0;
};

TokenShape shape_of(std::string_view token) {
  TokenShape shape;
  for (char c : token) {
    if (c >= '0' && c <= '9') {
      ++shape.mantissa_digits;
    } else if (c == '.') {
      shape.integer = false;
    } else if (c == 'e' || c == 'E') {
      shape.integer = false;
      shape.exponent = true;
      break;
    }
  }
  return shape;
}

// simdjson 3.0.1 rounds a real correctly while its mantissa fits 19 digits
// (the digits then fit 64 bits and it takes its exact path or falls back to
// a slow parse itself). Longer mantissas written as "0.…" overflow without
// its noticing, so those are read again by the standard library, and so is
// any number with an exponent, whose range the standard library judges
// (a value too small for a double is refused, not read as 0).
constexpr std::size_t EXACT_MANTISSA_DIGITS = 19;

std::string_view trimmed(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// Above this many keys an object's other keys go to a hash set, so a hostile
// object with many keys costs linear time.
constexpr std::size_t LINEAR_KEYS = 16;

}  // namespace

double Number::as_real() const {
  switch (kind) {
    case Kind::Signed:
      return static_cast<double>(signed_value);
    case Kind::Unsigned:
      return static_cast<double>(unsigned_value);
    case Kind::Real:
      break;
  }
  return real;
}

bool SeenKeys::first_other(std::string_view key) {
  if (!many_.empty()) return many_.insert(key).second;
  if (std::find(others_.begin(), others_.end(), key) != others_.end()) return false;
  others_.push_back(key);
  if (others_.size() > LINEAR_KEYS) many_.insert(others_.begin(), others_.end());
  return true;
}

bool kind_of(od::value& value, od::json_type& kind) { return value.type().get(kind) == SUCCESS; }

bool read_number(od::value& value, Number& out) {
  std::string_view token = trimmed(value.raw_json_token());
  const TokenShape shape = shape_of(token);
  if (shape.integer) {
    if (!token.empty() && token.front() == '-') {
      int64_t number = 0;
      if (value.get_int64().get(number) == SUCCESS) {
        out.kind = Number::Kind::Signed;
        out.signed_value = number;
        return true;
      }
    } else {
      uint64_t number = 0;
      if (value.get_uint64().get(number) == SUCCESS) {
        out.kind = Number::Kind::Unsigned;
        out.unsigned_value = number;
        return true;
      }
    }
    // An integer too large for 64 bits is a floating point value, as the
    // document reader has it; a malformed one fails below.
  }
  // simdjson checks the number's grammar. Its value is correctly rounded,
  // like the document reader's, for the short plain decimals the platform
  // writes; anything else is read again by the standard library, since
  // simdjson 3.0.1 gets some long fractions wrong
  // ("0.2184467440737095516165" reads as 0.000775...).
  double real = 0.0;
  if (value.get_double().get(real) != SUCCESS) return false;
  if (shape.exponent || shape.mantissa_digits > EXACT_MANTISSA_DIGITS) {
    const char* end = token.data() + token.size();
    const auto [stop, problem] = std::from_chars(token.data(), end, real);
    if (problem != std::errc() || stop != end) return false;
  }
  out.kind = Number::Kind::Real;
  out.real = real;
  return true;
}

bool read_string(od::value& value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != SUCCESS) return false;
  out.assign(text);
  return true;
}

bool is_null(od::value& value, bool& null) {
  od::json_type kind;
  if (!kind_of(value, kind)) return false;
  if (kind != od::json_type::null) {
    null = false;
    return true;
  }
  bool really = false;
  if (value.is_null().get(really) != SUCCESS || !really) return false;
  null = true;
  return true;
}

bool skip(od::value value, std::size_t depth) {
  od::json_type kind;
  if (!kind_of(value, kind)) return false;
  switch (kind) {
    case od::json_type::object: {
      if (depth + 1 > JSON_MAX_DEPTH) return false;
      od::object object;
      if (value.get_object().get(object) != SUCCESS) return false;
      SeenKeys seen;
      for (auto field : object) {
        std::string_view key;
        if (field.error() != SUCCESS || field.unescaped_key().get(key) != SUCCESS) return false;
        if (!seen.first_other(key)) return false;
        od::value member;
        if (field.value().get(member) != SUCCESS || !skip(member, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array:
      return read_array(value, depth + 1, [&](od::value item) { return skip(item, depth + 1); });
    case od::json_type::number: {
      Number number;
      return read_number(value, number);
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text) == SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag) == SUCCESS;
    }
    case od::json_type::null: {
      bool null = false;
      return is_null(value, null) && null;
    }
  }
  return false;
}

bool to_json(od::value value, std::size_t depth, Json& out) {
  od::json_type kind;
  if (!kind_of(value, kind)) return false;
  switch (kind) {
    case od::json_type::object: {
      if (depth + 1 > JSON_MAX_DEPTH) return false;
      od::object object;
      if (value.get_object().get(object) != SUCCESS) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      for (auto field : object) {
        std::string_view key;
        if (field.error() != SUCCESS || field.unescaped_key().get(key) != SUCCESS) return false;
        auto [slot, inserted] = members.emplace(std::string(key), nullptr);
        if (!inserted) return false;
        od::value member;
        if (field.value().get(member) != SUCCESS || !to_json(member, depth + 1, slot->second)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::array: {
      out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      return read_array(value, depth + 1, [&](od::value item) {
        elements.emplace_back();
        return to_json(item, depth + 1, elements.back());
      });
    }
    case od::json_type::number: {
      Number number;
      if (!read_number(value, number)) return false;
      switch (number.kind) {
        case Number::Kind::Signed:
          out = number.signed_value;
          break;
        case Number::Kind::Unsigned:
          out = number.unsigned_value;
          break;
        case Number::Kind::Real:
          out = number.real;
          break;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != SUCCESS) return false;
      out = std::string(text);
      return true;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag) != SUCCESS) return false;
      out = flag;
      return true;
    }
    case od::json_type::null: {
      bool null = false;
      if (!is_null(value, null) || !null) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

bool text_field(od::value value, std::optional<std::string>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  std::string text;
  if (!read_string(value, text)) return false;
  out = std::move(text);
  return true;
}

bool real_field(od::value value, std::optional<double>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  Number number;
  if (!read_number(value, number)) return false;
  out = number.as_real();
  return true;
}

bool integer_field(od::value value, std::optional<int64_t>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  Number number;
  if (!read_number(value, number)) return false;
  switch (number.kind) {
    case Number::Kind::Signed:
      out = number.signed_value;
      return true;
    case Number::Kind::Unsigned:
      if (number.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      out = static_cast<int64_t>(number.unsigned_value);
      return true;
    case Number::Kind::Real:
      break;
  }
  return false;
}

bool small_integer_field(od::value value, std::optional<int32_t>& out) {
  std::optional<int64_t> wide;
  if (!integer_field(value, wide)) return false;
  if (!wide) return true;
  if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = static_cast<int32_t>(*wide);
  return true;
}

bool flag_field(od::value value, std::optional<bool>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  bool flag = false;
  if (value.get_bool().get(flag) != SUCCESS) return false;
  out = flag;
  return true;
}

bool any_field(od::value value, std::size_t depth, std::optional<Json>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  Json json;
  if (!to_json(value, depth, json)) return false;
  out = std::move(json);
  return true;
}

bool id_text_field(od::value value, std::size_t depth, std::optional<std::string>& out) {
  od::json_type kind;
  if (!kind_of(value, kind)) return false;
  switch (kind) {
    case od::json_type::null: {
      bool null = false;
      return is_null(value, null) && null;
    }
    case od::json_type::string: {
      std::string text;
      if (!read_string(value, text)) return false;
      out = std::move(text);
      return true;
    }
    case od::json_type::number: {
      Number number;
      if (!read_number(value, number)) return false;
      switch (number.kind) {
        case Number::Kind::Signed:
          out = std::to_string(number.signed_value);
          break;
        case Number::Kind::Unsigned:
          out = std::to_string(number.unsigned_value);
          break;
        case Number::Kind::Real:
          out = format_real(number.real);
          break;
      }
      return true;
    }
    default: {
      // Other kinds read as their compact text, as the document reader
      // writes them.
      Json json;
      if (!to_json(value, depth, json)) return false;
      out = json.dump(-1, ' ', false, Json::error_handler_t::replace);
      return true;
    }
  }
}

bool loose_real_field(od::value value, std::size_t depth, std::optional<double>& out) {
  od::json_type kind;
  if (!kind_of(value, kind)) return false;
  if (kind != od::json_type::number) return skip(value, depth);
  Number number;
  if (!read_number(value, number)) return false;
  out = number.as_real();
  return true;
}

bool text_map_field(od::value value, std::size_t depth,
                    std::optional<std::map<std::string, std::string>>& out) {
  bool null = false;
  if (!is_null(value, null)) return false;
  if (null) return true;
  if (depth + 1 > JSON_MAX_DEPTH) return false;
  od::object object;
  if (value.get_object().get(object) != SUCCESS) return false;
  std::map<std::string, std::string> entries;
  for (auto field : object) {
    std::string_view key;
    if (field.error() != SUCCESS || field.unescaped_key().get(key) != SUCCESS) return false;
    auto [slot, inserted] = entries.emplace(std::string(key), std::string());
    if (!inserted) return false;
    od::value member;
    if (field.value().get(member) != SUCCESS || !read_string(member, slot->second)) return false;
  }
  out = std::move(entries);
  return true;
}

namespace detail {

// Texts above this size release the buffers once read. Refilling them costs
// a page fault per 4 KB touched (on a paravirtualised machine over 10 µs
// each: ~10 ms for a list of 5,000 orders, which the platform sends again
// whenever one of them changes), so lists up to about 5,500 orders keep
// them; larger ones give the memory back, as the buffers hold about twice
// the text.
constexpr std::size_t KEEP_BUFFERS_UP_TO = std::size_t{4} << 20;

thread_local od::parser parser;
thread_local std::string padded;

bool start(std::string_view text, od::document& doc) {
  // The document reader skips a byte order mark at the start.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), text.data(), text.size());
  return parser.iterate(padded.data(), text.size(), padded.size()).get(doc) == SUCCESS;
}

void release_if_large(std::size_t text_size) {
  if (text_size <= KEEP_BUFFERS_UP_TO) return;
  parser = od::parser{};
  std::string().swap(padded);
}

bool at_end(od::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace detail

}  // namespace quorell::ondemand_read
