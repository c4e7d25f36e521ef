// Request encoders and the message decoder of the TWS socket protocol. Each
// encoder gives the payload (fields, each NUL-terminated) of one request for
// a negotiated server version; frame() adds the length prefix. The decoder
// turns one payload's fields into a message. No socket, no state: any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

// Outgoing message ids. Incoming ids overlap with different meanings, so the
// two directions keep separate tables.
namespace out {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_MARKET_DATA_TYPE = 59;
inline constexpr int REQ_POSITIONS = 61;
inline constexpr int REQ_ACCOUNT_SUMMARY = 62;
inline constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
inline constexpr int CANCEL_POSITIONS = 64;
inline constexpr int START_API = 71;
inline constexpr int REQ_MATCHING_SYMBOLS = 81;
inline constexpr int REQ_PNL = 92;
inline constexpr int CANCEL_PNL = 93;
}  // namespace out

namespace in {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ORDER_STATUS = 3;
inline constexpr int ERR_MSG = 4;
inline constexpr int OPEN_ORDER = 5;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int EXECUTION_DATA = 11;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int BOND_CONTRACT_DATA = 18;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CURRENT_TIME = 49;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int OPEN_ORDER_END = 53;
inline constexpr int EXECUTION_DATA_END = 55;
inline constexpr int TICK_SNAPSHOT_END = 57;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int COMMISSION_REPORT = 59;
inline constexpr int POSITION_DATA = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ACCOUNT_SUMMARY = 63;
inline constexpr int ACCOUNT_SUMMARY_END = 64;
inline constexpr int SYMBOL_SAMPLES = 79;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int PNL = 94;
}  // namespace in

Result<std::string> encode_start_api(int client_id, std::string_view optional_capabilities);
Result<std::string> encode_req_ids(int num_ids);
Result<std::string> encode_req_managed_accounts();
Result<std::string> encode_req_current_time();
Result<std::string> encode_req_account_summary(int req_id, std::string_view group,
                                               std::string_view tags);
Result<std::string> encode_cancel_account_summary(int req_id);
Result<std::string> encode_req_positions();
Result<std::string> encode_cancel_positions();
Result<std::string> encode_req_all_open_orders();
Result<std::string> encode_req_open_orders();
Result<std::string> encode_req_executions(int req_id, const ExecutionFilter& filter);
Result<std::string> encode_req_pnl(int req_id, std::string_view account,
                                   std::string_view model_code);
Result<std::string> encode_cancel_pnl(int req_id);
Result<std::string> encode_req_matching_symbols(int req_id, std::string_view pattern);
Result<std::string> encode_req_contract_details(int req_id, const Contract& contract,
                                                int server_version);
// A plain (non-combo) order: the layout of a fresh TWS order with the
// ticket's fields filled in, gated field by field on the server version.
Result<std::string> encode_place_order(int order_id, const Contract& contract, const Order& order,
                                       int server_version);
// manual_cancel_time is "YYYYMMDD-HH:mm:ss" UTC or empty.
Result<std::string> encode_cancel_order(int order_id, std::string_view manual_cancel_time,
                                        int server_version);
Result<std::string> encode_req_mkt_data(int ticker_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot);
Result<std::string> encode_cancel_mkt_data(int ticker_id);
Result<std::string> encode_req_market_data_type(int market_data_type);

// The server hello: the first message, two fields (version, connection time).
struct ServerHello {
  int server_version = 0;
  std::string connection_time;
};
Result<ServerHello> decode_server_hello(std::span<const std::string_view> fields);

// Decodes one message (fields as split from its payload, the id first) for
// the negotiated server version. Unknown ids, short or malformed messages
// give an error naming the message; the caller reports it and reads on.
Result<Incoming> decode_message(std::span<const std::string_view> fields, int server_version);

// Convenience for tests, fuzzers and benchmarks: split and decode a payload.
Result<Incoming> decode_payload(std::string_view payload, int server_version);

}  // namespace tws
