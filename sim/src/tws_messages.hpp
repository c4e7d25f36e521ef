// The TWS messages the gateway writes (openOrder, orderStatus, position,
// contractData, ...) at a negotiated server version, and the decoding of
// the client's placeOrder with every conditional block it may carry.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "market.hpp"
#include "tws_wire.hpp"

namespace quorell::sim::tws {

// Message ids, by direction.
namespace in {
constexpr int REQ_MKT_DATA = 1, CANCEL_MKT_DATA = 2, PLACE_ORDER = 3, CANCEL_ORDER = 4,
              REQ_OPEN_ORDERS = 5, REQ_EXECUTIONS = 7, REQ_IDS = 8, REQ_CONTRACT_DETAILS = 9,
              REQ_AUTO_OPEN_ORDERS = 15, REQ_ALL_OPEN_ORDERS = 16, REQ_MANAGED_ACCTS = 17,
              REQ_CURRENT_TIME = 49, REQ_GLOBAL_CANCEL = 58, REQ_MARKET_DATA_TYPE = 59,
              REQ_POSITIONS = 61, REQ_ACCOUNT_SUMMARY = 62, CANCEL_ACCOUNT_SUMMARY = 63,
              CANCEL_POSITIONS = 64, START_API = 71, REQ_MATCHING_SYMBOLS = 81, REQ_PNL = 92,
              CANCEL_PNL = 93;
}  // namespace in

// The order fields the gateway acts on, read from a placeOrder message.
struct PlacedOrder {
  int64_t order_id = 0;
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::string action;
  double quantity = 0;
  std::string order_type;
  std::optional<double> limit_price;
  std::string tif;
  std::string account;
  std::string order_ref;
  bool what_if = false;
};

// Reads a placeOrder (fields[0] == "3") as a client at `version` writes it.
// The error text names the first field that does not fit.
Result<PlacedOrder> decode_place_order(const Fields& fields, int version);

Fields error_message(int version, int64_t id, int code, const std::string& text);
Fields open_order_message(int version, const SimOrder& order, const SymbolInfo& symbol);
Fields order_status_message(const SimOrder& order);
Fields position_message(const std::string& account, const SymbolInfo& symbol, double quantity,
                        double average_cost);
Fields contract_data_message(int version, int64_t req_id, const SymbolInfo& symbol);
Fields exec_details_message(int version, const SimOrder& order, const SymbolInfo& symbol,
                            const std::string& exec_id);
Fields commission_message(const SimOrder& order, const std::string& exec_id);
// The TWS status word of an order ("Submitted", "Filled", "Cancelled").
std::string tws_status(const SimOrder& order);
// The TWS order type of a market order type ("MKT", "LMT", "STP LMT").
std::string tws_order_type(const std::string& type);

}  // namespace quorell::sim::tws
