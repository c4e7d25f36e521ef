// The DXtrade platform's push messages as the simulator writes them: JSON
// envelopes ({"accountId","body","type"}) built from the market, and the
// Atmosphere track-message-size framing ("length|message", the length in
// UTF-16 code units as the browser's JavaScript counts it). Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "market.hpp"

namespace quorell::sim {

// Number of UTF-16 code units of a UTF-8 text.
size_t utf16_length(const std::string& utf8);
// One Atmosphere message: "{length}|{message}".
std::string atmosphere_frame(const std::string& message);

nlohmann::json envelope(const std::string& type, const nlohmann::json& account_id,
                        nlohmann::json body);

nlohmann::json account_json(const SimAccount& account);
nlohmann::json metrics_json(const SimMetrics& metrics);
nlohmann::json order_json(const SimOrder& order);
nlohmann::json position_json(const SimPosition& position, const Market& market);
nlohmann::json instrument_json(const SymbolInfo& symbol);
nlohmann::json quote_json(const SymbolInfo& symbol);
nlohmann::json trade_json(const SymbolInfo& symbol);
nlohmann::json locate_order_json(const SimLocate& locate);
// The platform's word for an order state ("WORKING", "COMPLETED", ...).
std::string order_status_word(OrderState state);

}  // namespace quorell::sim
