// Reading the configuration file: TOML text to Config, with the defaults of
// every optional setting and one message per failure. Also the default
// hotkey table. Pure functions over their inputs, safe from any thread; the
// terminal reads the file on its own thread.
#include "config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "config_text.hpp"
#include "hotkey.hpp"
#include "text_utf8.hpp"
#include "try.hpp"

namespace quorell {
namespace {

using ReadResult = tl::expected<void, std::string>;

// An empty parent stands for the top level, so `theme` is named without a leading dot.
std::string key_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string location(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return {};
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

// How a wrong value is named in a message: its TOML kind and, for scalars, the
// value itself, so the user can find it in the file.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {}", debug_quote(node.as_string()->get()));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", format_toml_real(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    // Tables and arrays are named by kind alone, as their contents could run to many lines.
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Returns the bare unexpected value rather than a ReadResult, so that section, whose success type
// is a table pointer, can return it too.
tl::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected,
                                         std::string_view path) {
  return tl::unexpected(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(node),
                                    expected, path, location(node)));
}

// Needed because the field readers treat an absent key as success: a required key has to be tested
// by the caller before it is read.
tl::unexpected<std::string> missing_field(std::string_view field) {
  return tl::unexpected(fmt::format("missing field `{}`", field));
}

// Field readers. Each leaves the target untouched when the key is absent, so
// the record's defaults stand.
ReadResult read_text(const toml::table& table, std::string_view parent, std::string_view key,
                     std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_string();
  if (value == nullptr) return invalid_type(*node, "a string", key_path(parent, key));
  out = value->get();
  return {};
}

ReadResult read_text(const toml::table& table, std::string_view parent, std::string_view key,
                     std::optional<std::string>& out) {
  // Tested here as well as in the overload below, because that one reports an absent key as
  // success and the target would then be set to an empty string instead of staying as it was.
  if (table.get(key) == nullptr) return {};
  std::string text;
  // `text` is a plain string, so this calls the other overload and not itself.
  auto result = read_text(table, parent, key, text);
  if (!result) return result;
  out = std::move(text);
  return {};
}

ReadResult read_flag(const toml::table& table, std::string_view parent, std::string_view key,
                     bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_boolean();
  if (value == nullptr) return invalid_type(*node, "a boolean", key_path(parent, key));
  out = value->get();
  return {};
}

// Reals accept whole numbers too: "quantity = 1" means one share.
ReadResult read_real(const toml::table& table, std::string_view parent, std::string_view key,
                     std::optional<double>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (const auto* real = node->as_floating_point()) {
    out = real->get();
  } else if (const auto* whole = node->as_integer()) {
    // Whole numbers beyond 2^53 may be rounded by this conversion.
    out = static_cast<double>(whole->get());
  } else {
    return invalid_type(*node, "f64", key_path(parent, key));
  }
  // TOML can also spell inf and nan, and both pass here; callers that need a finite number check
  // for it themselves.
  return {};
}

ReadResult read_u64(const toml::table& table, std::string_view parent, std::string_view key,
                    uint64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr) return invalid_type(*node, "u64", key_path(parent, key));
  // TOML integers are signed 64-bit values, so a negative one is the only kind that does not fit;
  // the cast below cannot overflow.
  if (value->get() < 0) {
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64 for key `{}`{}",
                                      value->get(), key_path(parent, key), location(*node)));
  }
  out = static_cast<uint64_t>(value->get());
  return {};
}

ReadResult read_i32(const toml::table& table, std::string_view parent, std::string_view key,
                    std::optional<int32_t>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* value = node->as_integer();
  if (value == nullptr) return invalid_type(*node, "i32", key_path(parent, key));
  const int64_t whole = value->get();
  // Compared at 64 bits before narrowing: 2147483648 is refused here, where a cast alone would
  // turn it into a negative number.
  if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max()) {
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i32 for key `{}`{}",
                                      whole, key_path(parent, key), location(*node)));
  }
  out = static_cast<int32_t>(whole);
  return {};
}

// A section that is present must be a table; an absent one yields nullptr.
tl::expected<const toml::table*, std::string> section(const toml::table& root, std::string_view key,
                                                      std::string_view expected) {
  const toml::node* node = root.get(key);
  // An absent section is a success holding nullptr, not an error, so callers must test the pointer
  // before they use it; the choice between defaults and a failure is theirs.
  if (node == nullptr) return nullptr;
  const auto* table = node->as_table();
  if (table == nullptr) return invalid_type(*node, expected, key);
  return table;
}

// Each kind's keys of the [broker] table. The table is shared by every kind,
// so a file's keys are read for every kind, whichever it chooses.
ReadResult read_settings(const toml::table& table, DxTradeSettings& out) {
  // Required whichever kind the file chooses, since read_broker runs this reader for every kind: a
  // file with broker_type `ibkr` must have a base_url as well.
  if (table.get("base_url") == nullptr) return missing_field("base_url");
  return read_text(table, "broker", "base_url", out.base_url);
}

ReadResult read_settings(const toml::table& table, IbkrSettings& out) {
  ReadResult result = read_text(table, "broker", "gateway_address", out.gateway_address);
  // Runs only if the address was read, so the first failure is the one reported.
  if (result) result = read_i32(table, "broker", "client_id", out.client_id);
  return result;
}

ReadResult read_broker(const toml::table& table, BrokerConfig& out) {
  // Stands when the file has no broker_type.
  BrokerType chosen = BrokerType::DxTrade;
  if (const toml::node* node = table.get("broker_type")) {
    const auto* value = node->as_string();
    if (value == nullptr) return invalid_type(*node, "a string", "broker.broker_type");
    // The match is exact, so "IBKR" is refused while "ibkr" is accepted. The message takes its
    // list of names from the kinds table and follows it when a row is added.
    auto type = parse_broker_type(value->get());
    if (!type) {
      return tl::unexpected(
          fmt::format("unknown variant `{}`, expected {} for key "
                      "`broker.broker_type`{}",
                      value->get(), broker_type_names(), location(*node)));
    }
    chosen = *type;
  }
  if (const toml::node* node = table.get("credential_store")) {
    const auto* value = node->as_string();
    if (value == nullptr) return invalid_type(*node, "a string", "broker.credential_store");
    auto store = parse_credential_store(value->get());
    if (!store) {
      return tl::unexpected(
          fmt::format("unknown variant `{}`, expected `keyring` or `secret_service` for key "
                      "`broker.credential_store`{}",
                      value->get(), location(*node)));
    }
    out.credential_store = *store;
  }
  EveryBrokerSettings every;
  ReadResult result;
  // Calls the read_settings overload of each tuple element, from left to right. After a failure
  // the conditional hands the old result on without reading further, so the error of the earliest
  // kind in BrokerSettings is the one that comes out.
  std::apply(
      [&](auto&... settings) {
        ((result = result ? read_settings(table, settings) : result), ...);
      },
      every);
  if (result) result = read_text(table, "broker", "username", out.username);
  if (result) result = read_text(table, "broker", "password", out.password);
  if (!result) return result;
  // The chosen settings must be taken out before the tuple is moved into `unchosen`. This leaves
  // the chosen kind's slot there empty, which is the state choose() and every_settings() build on.
  out.settings = take_settings(every, chosen);
  out.unchosen = std::move(every);
  return {};
}

ReadResult read_account(const toml::table& table, AccountConfig& out) {
  ReadResult result = read_text(table, "account", "id", out.id);
  if (result) result = read_flag(table, "account", "allow_live", out.allow_live);
  return result;
}

ReadResult read_tui(const toml::table& table, TuiConfig& out) {
  ReadResult result = read_u64(table, "tui", "refresh_ms", out.refresh_ms);
  if (result) result = read_text(table, "tui", "debug_log", out.debug_log);
  return result;
}

// A real of the [trading] table: finite and not negative (0 switches the
// guard off).
ReadResult read_limit(const toml::table& table, std::string_view key, double& out) {
  // Read into a local first, so that `out` keeps its default when the key is absent and never
  // holds a refused value.
  std::optional<double> value;
  if (auto r = read_real(table, "trading", key, value); !r) return r;
  if (!value) return {};
  // NaN compares false with everything, so the sign test alone would let it through. Past this
  // point the key is known to exist, which is why its location can be looked up without a null
  // test.
  if (!std::isfinite(*value) || *value < 0) {
    return tl::unexpected(fmt::format(
        "invalid value: floating point `{}`, expected a finite number not below 0 for key "
        "`trading.{}`{}",
        format_toml_real(*value), key, location(*table.get(key))));
  }
  out = *value;
  return {};
}

// Milliseconds of the [trading] table, within [low, high].
ReadResult read_window(const toml::table& table, std::string_view key, uint64_t low, uint64_t high,
                       uint64_t& out) {
  // Starts from the current value, so with the key absent the default itself goes through the
  // range test. Each default must therefore lie within its window: one outside it would reach the
  // message below, which dereferences a key that is not there.
  uint64_t value = out;
  if (auto r = read_u64(table, "trading", key, value); !r) return r;
  if (value < low || value > high) {
    return tl::unexpected(
        fmt::format("invalid value: integer `{}`, expected {} to {} for key `trading.{}`{}", value,
                    low, high, key, location(*table.get(key))));
  }
  out = value;
  return {};
}

ReadResult read_trading(const toml::table& table, TradingConfig& out) {
  // Each step runs only while the earlier ones succeeded, so a file with several bad keys reports
  // the first in this order, not the first in the file.
  ReadResult result = read_limit(table, "max_order_quantity", out.max_order_quantity);
  if (result) result = read_limit(table, "max_order_value", out.max_order_value);
  if (result) result = read_limit(table, "max_price_distance_pct", out.max_price_distance_pct);
  // Both bounds are included: 200 is accepted and 199 refused. Unlike the two windows after it,
  // this one does not admit 0.
  if (result) result = read_window(table, "confirm_ms", 200, 60000, out.confirm_ms);
  if (result) result = read_window(table, "repeat_ms", 0, 1000, out.repeat_ms);
  // The upper bound is one day: 24 * 3600 * 1000 ms.
  if (result) result = read_window(table, "max_quote_age_ms", 0, 86400000, out.max_quote_age_ms);
  return result;
}

ReadResult read_hotkeys(const toml::node& node, std::vector<HotkeyBinding>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence", "hotkeys");
  // The file's list replaces the default bindings as a whole and is not merged with them; an empty
  // array leaves no hotkeys at all.
  out.clear();
  for (size_t i = 0; i < array->size(); ++i) {
    const toml::node& entry = *array->get(i);
    // Counted from 0, so the second binding in the file is `hotkeys[1]` in messages.
    const std::string path = fmt::format("hotkeys[{}]", i);
    const auto* table = entry.as_table();
    if (table == nullptr) return invalid_type(entry, "struct HotkeyBinding", path);
    HotkeyBinding binding;
    // Both required keys are tested before any value is read, because read_text would accept their
    // absence and leave the text as it was.
    if (table->get("key") == nullptr) return missing_field("key");
    if (table->get("action") == nullptr) return missing_field("action");
    ReadResult result = read_text(*table, path, "key", binding.key);
    if (result) result = read_text(*table, path, "action", binding.action);
    if (result) result = read_real(*table, path, "quantity", binding.quantity);
    if (result) result = read_real(*table, path, "price_offset", binding.price_offset);
    if (!result) return result;
    // Both texts are read now, so a bad binding stops the program at start
    // rather than doing nothing at a key press.
    if (!parse_hotkey_action(binding.action)) {
      return tl::unexpected(fmt::format(
          "unknown hotkey action `{}`, expected {} for key `{}.action`{}", binding.action,
          hotkey_action_names(), path, location(*table->get("action"))));
    }
    // From here on both texts are known to parse, though the binding keeps them as text, not in
    // parsed form.
    if (!parse_hotkey_key(binding.key)) {
      return tl::unexpected(fmt::format("unparsable hotkey key `{}` for key `{}.key`{}",
                                        binding.key, path, location(*table->get("key"))));
    }
    // A binding that would send a nonsense order is refused when the file is
    // read, not when the key is pressed.
    if (binding.quantity && (!std::isfinite(*binding.quantity) || *binding.quantity <= 0)) {
      return tl::unexpected(fmt::format(
          "invalid value: floating point `{}`, expected a positive finite quantity for key "
          "`{}.quantity`{}",
          format_toml_real(*binding.quantity), path, location(*table->get("quantity"))));
    }
    // Negative and zero offsets are accepted; only inf and nan are refused.
    if (binding.price_offset && !std::isfinite(*binding.price_offset)) {
      return tl::unexpected(fmt::format(
          "invalid value: floating point `{}`, expected a finite offset for key "
          "`{}.price_offset`{}",
          format_toml_real(*binding.price_offset), path, location(*table->get("price_offset"))));
    }
    // Reached only when every check passed. The move comes last because the messages above still
    // quote the binding's texts.
    out.push_back(std::move(binding));
  }
  return {};
}

tl::expected<Config, std::string> read_config(const toml::table& root) {
  Config config;
  // Set before the file is looked at, so the defaults stand when it has no `hotkeys` key;
  // read_hotkeys clears them otherwise.
  config.hotkeys = default_hotkeys();

  const toml::table* broker = QUORELL_TRY(section(root, "broker", "struct BrokerConfig"));
  // The one section a file must have; the other tables may be absent and then keep the defaults of
  // their records.
  if (broker == nullptr) return missing_field("broker");
  QUORELL_TRY(read_broker(*broker, config.broker));

  if (const toml::table* account = QUORELL_TRY(section(root, "account", "struct AccountConfig")))
    QUORELL_TRY(read_account(*account, config.account));
  if (const toml::table* tui = QUORELL_TRY(section(root, "tui", "struct TuiConfig")))
    QUORELL_TRY(read_tui(*tui, config.tui));
  if (const toml::table* trading = QUORELL_TRY(section(root, "trading", "struct TradingConfig")))
    QUORELL_TRY(read_trading(*trading, config.trading));

  // Fetched directly rather than through section, which accepts tables only, while this value has
  // to be an array.
  if (const toml::node* hotkeys = root.get("hotkeys"))
    QUORELL_TRY(read_hotkeys(*hotkeys, config.hotkeys));

  QUORELL_TRY(read_text(root, "", "theme", config.theme));
  return config;
}

// Follows the same wording as location(), so syntax errors and wrong values point into the file in
// the same way.
std::string parse_error_text(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  if (begin.line == 0) return std::string(error.description());
  return fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column);
}

}  // namespace

void BrokerConfig::choose(BrokerType type) {
  // Choosing the current kind again must change nothing: its slot in `unchosen` is empty, and
  // going on would replace the settings in use with that empty value.
  if (type == this->type()) return;
  // Going from DxTrade to Ibkr, `before` first holds the stored IbkrSettings; the swap puts them
  // in use and leaves the DxTradeSettings in `before`, which the visit files in their own slot.
  // Choosing DxTrade again brings them back unchanged. The slot is found by type, so no two kinds
  // may share one settings type.
  BrokerSettings before = take_settings(unchosen, type);
  std::swap(before, settings);
  std::visit(
      [this](auto& old) { std::get<std::decay_t<decltype(old)>>(unchosen) = std::move(old); },
      before);
}

EveryBrokerSettings BrokerConfig::every_settings() const {
  // Starts from a copy of the stored slots and lays the chosen settings over their own empty slot;
  // the object itself does not change.
  EveryBrokerSettings every = unchosen;
  std::visit(
      [&every](const auto& chosen) { std::get<std::decay_t<decltype(chosen)>>(every) = chosen; },
      settings);
  return every;
}

bool operator==(const BrokerConfig& a, const BrokerConfig& b) {
  // The kind is compared separately because the full tuple no longer tells which settings are in
  // use: two configurations with equal values but different chosen brokers are not equal.
  return a.type() == b.type() && a.every_settings() == b.every_settings() &&
         a.username == b.username && a.password == b.password &&
         a.credential_store == b.credential_store;
}

tl::expected<Config, std::string> Config::parse(std::string_view toml_text) {
  // The reader signals syntax errors (duplicate keys included) by exception
  // or by result object depending on how the library was built; both end as
  // the same message, and nothing half-read escapes.
#if TOML_EXCEPTIONS
  try {
    toml::table root = toml::parse(toml_text);
    return read_config(root);
  } catch (const toml::parse_error& error) {
    // parse_error derives from a standard exception in this build, so it has to be caught first;
    // the handler below would lose the line and column.
    return tl::unexpected(parse_error_text(error));
  } catch (const std::exception& error) {
    return tl::unexpected(std::string(error.what()));
  }
#else
  toml::parse_result parsed = toml::parse(toml_text);
  // The table may be taken only from a successful result, so the failure has to return first.
  if (!parsed) return tl::unexpected(parse_error_text(parsed.error()));
  return read_config(parsed.table());
#endif
}

// Used by read_config for a file without a hotkey list. These rows do not pass through
// read_hotkeys, so nothing here checks that their key and action texts parse; whoever changes one
// has to keep to the names the hotkey parser accepts.
std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

}  // namespace quorell
