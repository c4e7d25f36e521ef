// The pieces every direct reader is built from: records read straight from
// simdjson's On-Demand iterator, without a document in between, under the
// same rules as the document reader (json_read.hpp): a key met twice in any
// object refuses the whole text, containers nested deeper than
// JSON_MAX_DEPTH refuse it, numbers keep the document reader's kinds.
//
// A direct reader never words an error. It accepts the plain case and
// refuses everything else (nullopt / false); the caller then hands the same
// text to the document reader, which decides and words the outcome. So an
// unusual text costs a second parse, and every error keeps its wording.
//
// Internal to the readers (it brings in simdjson.h); the parser and its
// padded buffer are per thread, so any thread may read, one text at a time.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json_read.hpp"
#include "types.hpp"

namespace quorell::ondemand_read {

namespace od = simdjson::ondemand;

// A number with the kind the document reader gives it: an integer token
// that fits int64 (negative) or uint64 (otherwise) keeps it, anything else
// is a floating point value.
struct Number {
  enum class Kind { Signed, Unsigned, Real } kind = Kind::Real;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double real = 0.0;

  double as_real() const;
};

// Parses `text` and calls `read(value)` on its root value, which must read
// all of it. True when `read` accepted and nothing but white space follows.
// Not reentrant on one thread.
template <typename Read>
bool read_text(std::string_view text, Read read);

// The value's kind without consuming it; false when the text is broken.
bool kind_of(od::value& value, od::json_type& kind);

// Consumes a value of any kind, checking it whole: syntax, repeated keys and
// depth. `depth` counts the containers the value sits in.
bool skip(od::value value, std::size_t depth);
// The value as a document value, under the same checks.
bool to_json(od::value value, std::size_t depth, Json& out);

bool read_number(od::value& value, Number& out);
bool read_string(od::value& value, std::string& out);

// The keys of one object, to refuse one met twice. Keys the reader knows are
// tracked by their index in its key table; others by their text, which stays
// valid in the parser's buffer while the document is read.
class SeenKeys {
 public:
  // False when the known key `index` (< 64) was met before.
  bool first_known(unsigned index) {
    const uint64_t bit = uint64_t{1} << index;
    if ((known_ & bit) != 0) return false;
    known_ |= bit;
    return true;
  }
  bool first_other(std::string_view key);

 private:
  uint64_t known_ = 0;
  std::vector<std::string_view> others_;
  // Filled once others_ grows past a handful, so a hostile object with many
  // keys costs linear time.
  std::unordered_set<std::string_view> many_;
};

// The keys a record reader knows, looked up with a guess at the next one:
// the platform writes its keys in one order, so the guess nearly always
// holds and a key costs one comparison.
class KeyTable {
 public:
  explicit KeyTable(std::vector<std::string_view> keys) : keys_(std::move(keys)) {}
  // The key's index, or -1.
  int find(std::string_view key, unsigned& hint) const {
    if (hint < keys_.size() && keys_[hint] == key) return static_cast<int>(hint++);
    for (unsigned i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) {
        hint = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  std::vector<std::string_view> keys_;
};

// Iterates an object at nesting `depth` (the object counted), calling
// `on_field(index, value)` for keys in `table` (index >= 0) and skipping the
// others whole; refuses repeated keys. `on_field` must consume its value
// and returns false to refuse.
template <typename OnField>
bool read_object(od::value value, std::size_t depth, const KeyTable& table, OnField on_field) {
  if (depth > JSON_MAX_DEPTH) return false;
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  SeenKeys seen;
  unsigned hint = 0;
  for (auto field : object) {
    std::string_view key;
    if (field.error() != simdjson::SUCCESS) return false;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return false;
    const int index = table.find(key, hint);
    if (index < 0) {
      if (!seen.first_other(key) || !skip(member, depth)) return false;
      continue;
    }
    if (!seen.first_known(static_cast<unsigned>(index))) return false;
    if (!on_field(index, member)) return false;
  }
  return true;
}

// Iterates an array at nesting `depth` (the array counted), calling
// `on_item(value)` for each element.
template <typename OnItem>
bool read_array(od::value value, std::size_t depth, OnItem on_item) {
  if (depth > JSON_MAX_DEPTH) return false;
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  for (auto item : array) {
    od::value element;
    if (item.get(element) != simdjson::SUCCESS) return false;
    if (!on_item(element)) return false;
  }
  return true;
}

// --- Field readers, with the document reader's rules (json_read.hpp) -------
// Each leaves `out` absent on null and refuses a kind the document reader
// would fail on.
bool is_null(od::value& value, bool& null);
bool text_field(od::value value, std::optional<std::string>& out);
bool real_field(od::value value, std::optional<double>& out);
bool integer_field(od::value value, std::optional<int64_t>& out);
bool small_integer_field(od::value value, std::optional<int32_t>& out);
bool flag_field(od::value value, std::optional<bool>& out);
bool any_field(od::value value, std::size_t depth, std::optional<Json>& out);
bool id_text_field(od::value value, std::size_t depth, std::optional<std::string>& out);
bool loose_real_field(od::value value, std::size_t depth, std::optional<double>& out);
bool text_map_field(od::value value, std::size_t depth,
                    std::optional<std::map<std::string, std::string>>& out);

// --- Records (record_ondemand.cpp) ------------------------------------------
// `depth` is the nesting of the record's own object. An order's id must be
// a text or an integer here (other kinds are refused), so an order read with
// an empty id is one the platform sent without a usable id.
bool read_order(od::value value, std::size_t depth, Order& out);
bool read_position(od::value value, std::size_t depth, Position& out);
bool read_instrument(od::value value, std::size_t depth, Instrument& out);
bool read_account_metrics(od::value value, std::size_t depth, AccountMetrics& out);

// --- The document -------------------------------------------------------------

namespace detail {
// The per-thread parser and a padded copy of `text` (a leading byte order
// mark dropped, as the document reader drops it); false when the text is
// refused before reading starts.
bool start(std::string_view text, od::document& doc);
// Whether only white space is left after the root value.
bool at_end(od::document& doc);
// Gives back the parser's buffers after a large text (the parser keeps
// several times the largest text it has seen), so one snapshot of many
// orders does not stay resident for the life of the thread.
void release_if_large(std::size_t text_size);
}  // namespace detail

template <typename Read>
bool read_text(std::string_view text, Read read) {
  bool ok = false;
  {
    od::document doc;
    od::value root;
    // A scalar root cannot be a value in simdjson's On-Demand; no reader
    // takes one.
    ok = detail::start(text, doc) && doc.get_value().get(root) == simdjson::SUCCESS &&
         read(root) && detail::at_end(doc);
  }
  detail::release_if_large(text.size());
  return ok;
}

}  // namespace quorell::ondemand_read
