// The table of broker kinds (see broker_kind.hpp).
#include "broker_kind.hpp"

#include <fmt/format.h>

#include <array>

namespace quorell {
namespace {

constexpr std::array<BrokerKind, BROKER_KIND_COUNT> KINDS = {{
    {BrokerType::DxTrade, "dxtrade", "dxTrade"},
    {BrokerType::Ibkr, "ibkr", "IBKR"},
}};

// Evaluated at compile time: row i must hold the enum value i, because lookups index the table by
// the enum's number instead of searching it.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < KINDS.size(); ++i)
    if (static_cast<std::size_t>(KINDS[i].type) != i) return false;
  return true;
}
static_assert(table_in_order(), "the kinds table follows BrokerType and BrokerSettings");

template <std::size_t... I>
BrokerSettings take_at(EveryBrokerSettings& every, std::size_t index, std::index_sequence<I...>) {
  BrokerSettings out;
  ((I == index ? (out.emplace<I>(std::exchange(std::get<I>(every), {})), true) : false) || ...);
  return out;
}

}  // namespace

// at() throws std::out_of_range for an index past the last row.
const BrokerKind& broker_kind_at(std::size_t index) { return KINDS.at(index); }

const BrokerKind& broker_kind(BrokerType type) {
  return broker_kind_at(static_cast<std::size_t>(type));
}

std::string_view to_string(BrokerType type) { return broker_kind(type).name; }

std::string_view broker_label(BrokerType type) { return broker_kind(type).label; }

std::optional<BrokerType> parse_broker_type(std::string_view text) {
  for (const BrokerKind& kind : KINDS)
    if (kind.name == text) return kind.type;
  return std::nullopt;
}

std::string broker_type_names() {
  std::string out;
  for (std::size_t i = 0; i < KINDS.size(); ++i) {
    // The last name is joined by " or ", earlier ones by commas: three names would read "a, b or
    // c".
    if (i > 0) out += i + 1 == KINDS.size() ? " or " : ", ";
    out += fmt::format("`{}`", KINDS[i].name);
  }
  return out;
}

BrokerType next_broker_type(BrokerType type) {
  // With two kinds, Ibkr gives (1 + 1) % 2 = 0, which is DxTrade.
  return KINDS[(static_cast<std::size_t>(type) + 1) % KINDS.size()].type;
}

BrokerSettings take_settings(EveryBrokerSettings& every, BrokerType type) {
  return take_at(every, static_cast<std::size_t>(type),
                 std::make_index_sequence<BROKER_KIND_COUNT>{});
}

}  // namespace quorell
