// fuzz-libs: quorell_dxtrade quorell_ibkr tws
// Every record reader over arbitrary input: the JSON record readers, every
// DXtrade push body by its envelope type (through to the account state), the
// DXtrade REST answers (symbol suggestions, instrument info, the login page's
// token, Set-Cookie values), and the TWS messages the IBKR connector turns
// into records. No crash, no hang, and a written order always parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "dxtrade/auth.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/types.hpp"
#include "ibkr/account_data.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/quotes.hpp"
#include "ibkr/types.hpp"
#include "state.hpp"
#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace {

// Every envelope type the push channel decodes, and one it does not.
constexpr const char* ENVELOPE_TYPES[] = {
    "ACCOUNTS",
    "ACCOUNT_SWITCHED",
    "ACCOUNT_METRICS",
    "ORDERS",
    "POSITIONS",
    "QUOTE",
    "TRADE",
    "SUMMARY",
    "SHORT_LOCATE_DESTINATIONS",
    "SHORT_LOCATE_ORDER",
    "SHORT_LOCATE_UPDATE",
    "SHORT_LOCATE_QUOTE",
    "SHORT_LOCATE_STATUS",
    "SHORT_LOCATE_REQUEST",
    "INSTRUMENTS",
    "CMEG_DEFAULT_BROKERAGE_ROUTING",
    "USER_SETTINGS",
    "NOT_A_TYPE",
};

void json_readers(const quorell::Json& json) {
  (void)quorell::position_from_json(json);
  (void)quorell::instrument_from_json(json);
  (void)quorell::account_metrics_from_json(json);
  (void)quorell::position_key_from_json(json);
  (void)quorell::order_leg_from_json(json);
  (void)quorell::string_or_number(&json);
  (void)quorell::nan_as_none(&json);
  (void)quorell::dxtrade::short_locate_order_wire_from_json(json);
  (void)quorell::dxtrade::short_locate_update_body_from_json(json);
  (void)quorell::dxtrade::value_to_string(json);
  if (auto order = quorell::order_from_json(json)) {
    auto written = quorell::order_to_json(*order);
    if (!quorell::parse_json(written)) std::abort();
  }
}

// The body under every envelope type, with the account the body names (if
// any), through to the events and the account state they change.
void push_bodies(const quorell::Json& json) {
  quorell::Json account = "ACC-1";
  if (json.is_object()) {
    if (auto it = json.find("accountId"); it != json.end()) account = *it;
  }
  quorell::AppState state;
  for (const char* type : ENVELOPE_TYPES) {
    quorell::dxtrade::WsEnvelope envelope{type, account, json};
    auto message = std::move(envelope).into_message();
    auto events = quorell::dxtrade::into_broker_events(std::move(message));
    for (auto& event : events) {
      state.apply(std::move(event));
    }
  }
}

void rest_answers(std::string_view text) {
  (void)quorell::dxtrade::suggestions_from_json(text);
  (void)quorell::dxtrade::extract_csrf_token(text);
  quorell::dxtrade::CookieJar jar;
  jar.merge_set_cookie(text);
  (void)jar.to_header_string();
}

// What the IBKR connector makes of a decoded TWS message.
void ibkr_conversions(const tws::Incoming& message) {
  using namespace quorell::ibkr;
  (void)quote_from_tick("SYM", message);
  std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, tws::OpenOrder>) {
          (void)order_from_ibkr(m, nullptr);
          tws::OrderStatus status;
          status.order_id = m.order_id;
          status.status = m.status;
          (void)order_from_ibkr(m, &status);
        } else if constexpr (std::is_same_v<T, tws::OrderStatus>) {
          (void)normalize_order_status(m.status);
        } else if constexpr (std::is_same_v<T, tws::PositionData>) {
          (void)position_from_ibkr(m, m.account);
          (void)position_from_ibkr(m, "DU0000000");
        } else if constexpr (std::is_same_v<T, tws::ContractData>) {
          (void)instrument_from_ibkr(m);
          (void)sec_type_text(m.contract.sec_type);
        } else if constexpr (std::is_same_v<T, tws::SymbolSamples>) {
          for (const auto& d : m.descriptions) (void)suggest_from_ibkr(d);
        } else if constexpr (std::is_same_v<T, tws::AccountSummary>) {
          std::map<std::string, double> values;
          if (auto v = tws::parse_real(m.value)) values[m.tag] = *v;
          auto metrics = metrics_from_summary(values);
          (void)compose_metrics(tws::Pnl{}, metrics);
        } else if constexpr (std::is_same_v<T, tws::Pnl>) {
          (void)compose_metrics(m, std::nullopt);
        } else if constexpr (std::is_same_v<T, tws::ErrorMessage>) {
          (void)tws_error_text(m);
        } else if constexpr (std::is_same_v<T, tws::ManagedAccounts>) {
          for (const auto& a : m.accounts) (void)account_from_ibkr(a);
        }
      },
      message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = quorell::parse_json(text)) {
    json_readers(*json);
    push_bodies(*json);
  }
  rest_answers(text);
  (void)quorell::ibkr::parse_order_id(std::string(text));
  for (int version : {157, 178}) {
    if (auto message = tws::decode_payload(text, version)) ibkr_conversions(*message);
  }
  return 0;
}
