// The broker kinds the terminal knows: each kind's name in the file, its
// label on screen and the settings its connector reads. A new broker adds
// its settings type to BrokerSettings and its row to the table in
// broker_kind.cpp; every std::visit over the settings and every switch on
// BrokerType then fails to compile until it learns the new kind.
// Pure values and functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace quorell {

// One value per alternative of BrokerSettings, in the same order.
enum class BrokerType { DxTrade, Ibkr };

// DXtrade: the platform's web address.
struct DxTradeSettings {
  std::string base_url;

  friend bool operator==(const DxTradeSettings&, const DxTradeSettings&) = default;
};

// IBKR: where TWS or IB Gateway listens, and the API client id. Absent
// values take the connector's defaults.
struct IbkrSettings {
  std::optional<std::string> gateway_address;
  std::optional<int32_t> client_id;

  friend bool operator==(const IbkrSettings&, const IbkrSettings&) = default;
};

// The settings of the chosen broker; which alternative it holds is the kind.
using BrokerSettings = std::variant<DxTradeSettings, IbkrSettings>;

namespace detail {
template <typename Variant>
struct EveryAlternative;
template <typename... Settings>
struct EveryAlternative<std::variant<Settings...>> {
  using type = std::tuple<Settings...>;
};
}  // namespace detail

// One settings value of every kind: what the file's flat [broker] table can
// hold at once.
using EveryBrokerSettings = detail::EveryAlternative<BrokerSettings>::type;

inline constexpr std::size_t BROKER_KIND_COUNT = std::variant_size_v<BrokerSettings>;

struct BrokerKind {
  BrokerType type;
  // The broker_type value in the configuration file.
  std::string_view name;
  // How the screen names the broker before it is connected.
  std::string_view label;
};

// The table of kinds, in BrokerType's order.
const BrokerKind& broker_kind(BrokerType type);
const BrokerKind& broker_kind_at(std::size_t index);

// "dxtrade" or "ibkr".
std::string_view to_string(BrokerType type);

// The reverse of to_string: exactly a kind's name, nothing else.
std::optional<BrokerType> parse_broker_type(std::string_view text);

// Every kind's name in backquotes for a message: "`dxtrade` or `ibkr`".
std::string broker_type_names();

// "dxTrade" or "IBKR".
std::string_view broker_label(BrokerType type);

inline BrokerType broker_type_of(const BrokerSettings& settings) {
  return static_cast<BrokerType>(settings.index());
}

// The next kind after `type`, the last one wrapping to the first.
BrokerType next_broker_type(BrokerType type);

// The settings of kind `type` taken out of `every` (its slot is left empty).
BrokerSettings take_settings(EveryBrokerSettings& every, BrokerType type);

}  // namespace quorell
