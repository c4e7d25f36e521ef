// Rendering the configuration as TOML text. The file is written by hand
// rather than through the TOML library's writer because the library sorts
// keys and prints reals at full precision (0.05 as 0.050000000000000003),
// and the file must keep a stable, readable key order.
#include "config_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "debug_format.hpp"
#include "text_utf8.hpp"

namespace quorell {
namespace {

class TomlWriter {
 public:
  void table(std::string_view header) {
    separate();
    out_ += fmt::format("[{}]\n", header);
  }
  void array_table(std::string_view header) {
    separate();
    out_ += fmt::format("[[{}]]\n", header);
  }
  void text(std::string_view key, std::string_view value) { line(key, toml_basic_string(value)); }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void integer(std::string_view key, int64_t value) { line(key, fmt::format("{}", value)); }
  void real(std::string_view key, const std::optional<double>& value) {
    if (value) line(key, format_toml_real(*value));
  }
  void raw(std::string_view key, std::string_view value) { line(key, value); }

  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view key, std::string_view value) {
    out_ += fmt::format("{} = {}\n", key, value);
  }
  // One blank line before every table header except at the very top.
  void separate() {
    if (!out_.empty()) out_ += '\n';
  }

  std::string out_;
};

struct TextField {
  std::string_view key;
  std::string_view value;
};

// Each kind's keys of the [broker] table, in the file's order, and the ones
// that must be valid UTF-8.
void write_settings(TomlWriter& out, const DxTradeSettings& settings) {
  out.text("base_url", settings.base_url);
}

void write_settings(TomlWriter& out, const IbkrSettings& settings) {
  out.optional_text("gateway_address", settings.gateway_address);
  if (settings.client_id) out.integer("client_id", *settings.client_id);
}

void add_texts(std::vector<TextField>& texts, const DxTradeSettings& settings) {
  texts.push_back({"broker.base_url", settings.base_url});
}

void add_texts(std::vector<TextField>& texts, const IbkrSettings& settings) {
  if (settings.gateway_address)
    texts.push_back({"broker.gateway_address", *settings.gateway_address});
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_toml_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A bare "12" would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string debug_quote(std::string_view text) { return debug_text(text); }

tl::expected<std::string, std::string> render_config_toml(const Config& config) {
  // Everything the file reads back as text must be valid UTF-8, or the next
  // start would fail to read the file this save wrote.
  const EveryBrokerSettings every = config.broker.every_settings();
  std::vector<TextField> texts;
  std::apply([&texts](const auto&... settings) { (add_texts(texts, settings), ...); }, every);
  const std::pair<std::string_view, const std::optional<std::string>*> optional_texts[] = {
      {"theme", &config.theme},
      {"account.id", &config.account.id},
      {"tui.debug_log", &config.tui.debug_log},
  };
  for (const auto& [key, value] : optional_texts) {
    if (*value) texts.push_back({key, **value});
  }
  for (size_t i = 0; i < config.hotkeys.size(); ++i) {
    texts.push_back({"hotkeys.key", config.hotkeys[i].key});
    texts.push_back({"hotkeys.action", config.hotkeys[i].action});
  }
  for (const auto& field : texts) {
    if (!is_well_formed_utf8(field.value)) {
      return tl::unexpected(fmt::format("`{}` is not valid UTF-8", field.key));
    }
  }
  // TOML integers are signed 64-bit.
  if (config.tui.refresh_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return tl::unexpected(std::string("u64 value was too large"));
  }

  TomlWriter out;
  out.optional_text("theme", config.theme);
  // Without this line an empty table would read back as the default hotkeys.
  if (config.hotkeys.empty()) out.raw("hotkeys", "[]");

  out.table("broker");
  out.text("broker_type", to_string(config.broker.type()));
  std::apply([&out](const auto&... settings) { (write_settings(out, settings), ...); }, every);
  // Only a store other than the default is named, as the example file does.
  if (config.broker.credential_store != CredentialStore::Keyring)
    out.text("credential_store", to_string(config.broker.credential_store));

  out.table("account");
  out.optional_text("id", config.account.id);
  out.flag("allow_live", config.account.allow_live);

  out.table("tui");
  out.integer("refresh_ms", static_cast<int64_t>(config.tui.refresh_ms));
  out.optional_text("debug_log", config.tui.debug_log);

  // Written only when changed, so a file that never named the guards keeps
  // taking the program's defaults.
  if (config.trading != TradingConfig{}) {
    const TradingConfig& t = config.trading;
    out.table("trading");
    out.real("max_order_quantity", t.max_order_quantity);
    out.real("max_order_value", t.max_order_value);
    out.real("max_price_distance_pct", t.max_price_distance_pct);
    out.integer("confirm_ms", static_cast<int64_t>(t.confirm_ms));
    out.integer("repeat_ms", static_cast<int64_t>(t.repeat_ms));
    out.integer("max_quote_age_ms", static_cast<int64_t>(t.max_quote_age_ms));
  }

  for (const auto& binding : config.hotkeys) {
    out.array_table("hotkeys");
    out.text("key", binding.key);
    out.text("action", binding.action);
    out.real("quantity", binding.quantity);
    out.real("price_offset", binding.price_offset);
  }
  return out.take();
}

}  // namespace quorell
