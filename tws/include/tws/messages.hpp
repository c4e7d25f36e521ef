// The values the TWS protocol carries: the contract and order a request
// sends, and one struct per message TWS sends us. Field names follow TWS's
// own; only the fields a client of ours may need are kept, the rest of each
// layout is walked and dropped by the decoder. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tws {

struct Contract {
  int con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;

  friend bool operator==(const Contract&, const Contract&) = default;
};

// A plain order: what a STK LMT/MKT ticket needs. Every other field of
// TWS's order is sent with the default of a fresh order.
struct Order {
  std::string action;  // BUY or SELL
  double total_quantity = 0.0;
  std::string order_type;  // LMT or MKT
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  bool outside_rth = false;
  bool transmit = true;
};

// --- Messages from TWS ----------------------------------------------------

struct TickPrice {
  int ticker_id = 0;
  int tick_type = 0;
  std::optional<double> price;  // an empty field is "no value", not 0
  std::optional<double> size;
  int attr_mask = 0;
  friend bool operator==(const TickPrice&, const TickPrice&) = default;
};

struct TickSize {
  int ticker_id = 0;
  int tick_type = 0;
  std::optional<double> size;
  friend bool operator==(const TickSize&, const TickSize&) = default;
};

struct TickGeneric {
  int ticker_id = 0;
  int tick_type = 0;
  double value = 0.0;
  friend bool operator==(const TickGeneric&, const TickGeneric&) = default;
};

struct TickString {
  int ticker_id = 0;
  int tick_type = 0;
  std::string value;
  friend bool operator==(const TickString&, const TickString&) = default;
};

struct TickSnapshotEnd {
  int ticker_id = 0;
  friend bool operator==(const TickSnapshotEnd&, const TickSnapshotEnd&) = default;
};

struct MarketDataType {
  int ticker_id = 0;
  int market_data_type = 0;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
  friend bool operator==(const MarketDataType&, const MarketDataType&) = default;
};

struct TickReqParams {
  int ticker_id = 0;
  double min_tick = 0.0;
  std::string bbo_exchange;
  int snapshot_permissions = 0;
  friend bool operator==(const TickReqParams&, const TickReqParams&) = default;
};

struct OrderStatus {
  int order_id = 0;
  std::string status;
  std::optional<double> filled;
  std::optional<double> remaining;
  double avg_fill_price = 0.0;
  int64_t perm_id = 0;
  int parent_id = 0;
  double last_fill_price = 0.0;
  int client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0.0;
  friend bool operator==(const OrderStatus&, const OrderStatus&) = default;
};

// id is -1 for notices about the connection, else the order or request id.
struct ErrorMessage {
  int id = 0;
  int code = 0;
  std::string message;
  std::string advanced_order_reject_json;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct OpenOrder {
  int order_id = 0;
  Contract contract;
  std::string action;
  std::optional<double> total_quantity;
  std::string order_type;
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  std::string order_ref;
  int client_id = 0;
  int64_t perm_id = 0;
  bool outside_rth = false;
  int parent_id = 0;
  std::string status;  // the order state's status
  std::optional<double> commission;
  std::string warning_text;
  friend bool operator==(const OpenOrder&, const OpenOrder&) = default;
};

struct NextValidId {
  int order_id = 0;
  friend bool operator==(const NextValidId&, const NextValidId&) = default;
};

struct ContractData {
  int req_id = 0;
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 0;
  int under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;
  std::string liquid_hours;
  std::string last_trade_time;
  std::string stock_type;
  std::optional<double> min_size;
  std::optional<double> size_increment;
  friend bool operator==(const ContractData&, const ContractData&) = default;
};

struct ContractDataEnd {
  int req_id = 0;
  friend bool operator==(const ContractDataEnd&, const ContractDataEnd&) = default;
};

struct ExecDetails {
  int req_id = 0;
  int order_id = 0;
  Contract contract;
  std::string exec_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;
  std::optional<double> shares;
  double price = 0.0;
  int64_t perm_id = 0;
  int client_id = 0;
  std::optional<double> cum_qty;
  double avg_price = 0.0;
  std::string order_ref;
  std::string model_code;
  int last_liquidity = 0;
  bool pending_price_revision = false;
  friend bool operator==(const ExecDetails&, const ExecDetails&) = default;
};

// What reqExecutions asks for: client id 0 and empty texts mean "any".
struct ExecutionFilter {
  int client_id = 0;
  std::string account;
  std::string time;  // "yyyyMMdd-HH:mm:ss" UTC, or empty for the whole day
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string side;
};

struct ExecDetailsEnd {
  int req_id = 0;
  friend bool operator==(const ExecDetailsEnd&, const ExecDetailsEnd&) = default;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;  // empty items dropped, reply order kept
  friend bool operator==(const ManagedAccounts&, const ManagedAccounts&) = default;
};

struct CurrentTime {
  int64_t epoch_seconds = 0;
  friend bool operator==(const CurrentTime&, const CurrentTime&) = default;
};

struct OpenOrderEnd {
  friend bool operator==(const OpenOrderEnd&, const OpenOrderEnd&) = default;
};

struct CommissionReport {
  std::string exec_id;
  double commission = 0.0;
  std::string currency;
  std::optional<double> realized_pnl;
  std::optional<double> yield;
  int yield_redemption_date = 0;
  friend bool operator==(const CommissionReport&, const CommissionReport&) = default;
};

struct PositionData {
  std::string account;
  Contract contract;
  std::optional<double> position;
  double avg_cost = 0.0;
  friend bool operator==(const PositionData&, const PositionData&) = default;
};

struct PositionEnd {
  friend bool operator==(const PositionEnd&, const PositionEnd&) = default;
};

struct AccountSummary {
  int req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

struct AccountSummaryEnd {
  int req_id = 0;
  friend bool operator==(const AccountSummaryEnd&, const AccountSummaryEnd&) = default;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  std::string description;
  std::string issuer_id;
  friend bool operator==(const ContractDescription&, const ContractDescription&) = default;
};

struct SymbolSamples {
  int req_id = 0;
  std::vector<ContractDescription> descriptions;
  friend bool operator==(const SymbolSamples&, const SymbolSamples&) = default;
};

struct Pnl {
  int req_id = 0;
  double daily_pnl = 0.0;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
  friend bool operator==(const Pnl&, const Pnl&) = default;
};

// A message TWS defines but this client has no use for (bond contract
// data, for instance): recognised and dropped without a report.
struct Ignored {
  int message_id = 0;
  friend bool operator==(const Ignored&, const Ignored&) = default;
};

using Incoming =
    std::variant<TickPrice, TickSize, TickGeneric, TickString, TickSnapshotEnd, MarketDataType,
                 TickReqParams, OrderStatus, ErrorMessage, OpenOrder, NextValidId, ContractData,
                 ContractDataEnd, ExecDetails, ExecDetailsEnd, ManagedAccounts, CurrentTime,
                 OpenOrderEnd, CommissionReport, PositionData, PositionEnd, AccountSummary,
                 AccountSummaryEnd, SymbolSamples, Pnl, Ignored>;

// Codes TWS uses for notices that do not end the request they name.
bool is_warning_code(int code);

}  // namespace tws
