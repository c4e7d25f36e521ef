// The terminal's settings, read from one TOML file and written back by the
// configuration editor. User name and password may be read from the file but
// are never written back: they belong in the credential store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_kind.hpp"
#include "credentials.hpp"
#include "error.hpp"

namespace quorell {

struct BrokerConfig {
  // The broker the terminal connects to, with its settings.
  BrokerSettings settings;
  // The settings of the kinds not chosen, as the file names them. [broker]
  // is one flat table for every kind: a file may name another kind's keys
  // (and must name base_url even for IBKR), and a save writes them back as
  // they were read. No connection reads them; the chosen kind's slot is
  // not used.
  EveryBrokerSettings unchosen;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Where the login is kept: the kernel keyring unless the file says
  // credential_store = "secret_service".
  CredentialStore credential_store = CredentialStore::Keyring;

  BrokerType type() const { return broker_type_of(settings); }

  // Makes `type` the chosen kind: its settings come back from `unchosen`,
  // the current kind's go there.
  void choose(BrokerType type);

  // Kind S's settings, chosen or not.
  template <typename S>
  S& settings_of() {
    return std::holds_alternative<S>(settings) ? std::get<S>(settings) : std::get<S>(unchosen);
  }
  template <typename S>
  const S& settings_of() const {
    return std::holds_alternative<S>(settings) ? std::get<S>(settings) : std::get<S>(unchosen);
  }

  // Every kind's settings, as the file's table holds them.
  EveryBrokerSettings every_settings() const;

  friend bool operator==(const BrokerConfig& a, const BrokerConfig& b);
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

struct TuiConfig {
  uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

// The trader's guards and the key-timing rules ([trading]). A guard whose
// value is 0 does not apply.
struct TradingConfig {
  // Largest quantity of one order, in shares.
  double max_order_quantity = 10000.0;
  // Largest value of one order: quantity times price, in the account's currency.
  double max_order_value = 250000.0;
  // Largest distance of a limit price from the quote it is priced against,
  // in percent of the quote.
  double max_price_distance_pct = 5.0;
  // Window for the second press that a LIVE whole-position close, cancel
  // all and flatten need.
  uint64_t confirm_ms = 2000;
  // Identical trading keys closer together than this are a held key's
  // auto-repeat, not a new order (0: off).
  uint64_t repeat_ms = 100;
  // Quotes older than this do not price orders (0: no maximum; a quiet
  // stock's quote may rightly stay unchanged for minutes).
  uint64_t max_quote_age_ms = 0;

  friend bool operator==(const TradingConfig&, const TradingConfig&) = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  TradingConfig trading;
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;

  friend bool operator==(const Config&, const Config&) = default;

  // Parses TOML text. The error text is the reader's message, e.g.
  // "missing field `broker`"; the caller adds its own prefix.
  static tl::expected<Config, std::string> parse(std::string_view toml_text);

  // Writes the configuration to path (the default path when absent or
  // empty), atomically, never with username or password.
  static Result<void> save(const Config& config, const std::optional<std::string>& path);
};

// config.toml in config_dir(), or its error.
Result<std::string> default_config_path();

// Where the program keeps its settings: $XDG_CONFIG_HOME/quorell when that
// variable holds an absolute path, else $HOME/.config/quorell; Config
// "Cannot determine home directory" when neither can be used.
Result<std::string> config_dir();

// Where the program keeps its data (the order journal, the standard-error
// log): $XDG_DATA_HOME/quorell when that variable holds an absolute path,
// else $HOME/.local/share/quorell; the same error as config_dir().
Result<std::string> data_dir();

// Creates `dir` and its missing parents; `dir` itself, when created here, is
// made 0700 (only its owner may list or enter it), the parents get the usual
// mode. An existing directory is left as it is. The error is the system's text.
tl::expected<void, std::string> make_private_dir(const std::string& dir);

std::vector<HotkeyBinding> default_hotkeys();

}  // namespace quorell
